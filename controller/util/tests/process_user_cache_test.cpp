#include "controller/util/system/process_user_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/util/tests/machine_utils_test_support.h"
#include "controller/util/common/util_trace.h"
#include "hostapi/path_canonizer.h"
#include "platform/os/manual_clock.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

using UtilTest::kAliceProcess;
using UtilTest::kBobProcess;

constexpr uint32_t kUnknownUserProcess = 2002;
constexpr uint32_t kClosedProcess = 2003;  // its token cannot be opened
constexpr char16_t kStrangerSid[] = u"S-1-5-21-9-9-9-4242";

// Processes the history knows as running, and the user texts it gives.
class RunningProcesses final : public ProcessHistoryHooks {
 public:
  RunningProcesses() { m_previous = InstallProcessHistoryHooks(this); }
  ~RunningProcesses() override { InstallProcessHistoryHooks(m_previous); }
  RunningProcesses(const RunningProcesses&) = delete;
  RunningProcesses& operator=(const RunningProcesses&) = delete;

  bool FindProcess(IVexoInterface*, uint32_t processId, HistoryProcessFacts& facts) override {
    std::lock_guard hold(m_lock);
    if (!running.contains(processId)) {
      return false;
    }
    facts.available = true;
    const auto user = users.find(processId);
    facts.userName = user == users.end() ? std::u16string() : user->second;
    return true;
  }

  std::mutex m_lock;
  std::set<uint32_t> running;
  std::map<uint32_t, std::u16string> users;

 private:
  ProcessHistoryHooks* m_previous = nullptr;
};

// The canonizer as the cache sees it: one token per user text, kept here.
class FixedTokenSource final : public UserTokenSource {
 public:
  Os::HANDLE GetUserToken(const char16_t* user) override {
    ++questions;
    return std::u16string_view(user) == userText ? token : nullptr;
  }
  std::u16string userText;
  Os::HANDLE token = nullptr;
  std::atomic<int> questions{0};
};

// Counts the cache's trace messages of some numbers while it lives.
class TraceCounter {
 public:
  TraceCounter() {
    const_cast<Os::TraceProvider&>(UtilTrace()).Enable(Os::kTraceLevelVerbose, ~0u);
    m_previous = Os::SetTraceSink([this](const Os::TraceRecord& record) {
      if (record.module == "controller_util") {
        std::lock_guard hold(m_lock);
        ++m_counts[record.number];
      }
    });
  }
  ~TraceCounter() {
    Os::SetTraceSink(m_previous);
    const_cast<Os::TraceProvider&>(UtilTrace()).Disable();
  }
  int Count(uint32_t number) {
    std::lock_guard hold(m_lock);
    return m_counts[number];
  }

 private:
  std::mutex m_lock;
  std::map<uint32_t, int> m_counts;
  Os::TraceSink m_previous;
};

bool TokenIsOpen(Os::HANDLE token) {
  Os::DWORD session = 0;
  Os::DWORD length = 0;
  return Os::GetTokenInformation(token, Os::TokenSessionId, &session, sizeof(session), &length) != 0;
}

class ProcessUserCacheTest : public ::testing::Test {
 protected:
  ProcessUserCacheTest()
      : m_machine(
            UtilTest::WithTwoUsers()
                .Process({.id = kUnknownUserProcess, .imagePath = u"C:\\x.exe", .userSid = kStrangerSid})
                .Process(
                    {.id = kClosedProcess, .imagePath = u"C:\\y.exe", .userSid = UtilTest::kBobSid, .allowedAccess = 0})
                .Install()) {
    UtilTest::ForgetKeptFacts();
    aliceToken = OpenProcessImpersonationToken(kAliceProcess);
    bobToken = OpenProcessImpersonationToken(kBobProcess);
  }
  ~ProcessUserCacheTest() override {
    Os::CloseHandle(aliceToken);
    Os::CloseHandle(bobToken);
  }

  // Removes `count` live entries of churn processes (alice's, built from a
  // token) so that the sweep counters move.
  void Churn(ProcessUserCache& cache, uint32_t count) {
    for (uint32_t index = 0; index < count; ++index) {
      const uint64_t key = m_nextChurnKey++;
      ASSERT_TRUE(cache.UpdateIfMissing(key, aliceToken));
      cache.Housekeep(key);
    }
  }

  Os::SimMachineScope m_machine;
  Os::ScopedManualClock clock;
  UtilTest::StandInServiceProvider owner;
  Os::HANDLE aliceToken = nullptr;
  Os::HANDLE bobToken = nullptr;
  uint64_t m_nextChurnKey = 50'000;
};

TEST_F(ProcessUserCacheTest, SystemProcessIsNeverCached) {
  ProcessUserCache cache(&owner);
  EXPECT_EQ(cache.Acquire(kSystemProcessId), nullptr);
  EXPECT_FALSE(cache.UpdateIfMissing(kSystemProcessId, aliceToken));
  EXPECT_EQ(cache.LiveNodeCount(), 0u);
}

TEST_F(ProcessUserCacheTest, AcquireBuildsOnceAndSharesTheEntry) {
  ProcessUserCache cache(&owner);
  ProcessUserEntry* first = cache.Acquire(kAliceProcess);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::u16string_view(first->userText), u"PC\\alice");
  EXPECT_TRUE(TokenIsOpen(first->token));
  EXPECT_EQ(first->referenceCount.load(), 2u);  // the map's and ours
  ProcessUserEntry* second = cache.Acquire(kAliceProcess);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->referenceCount.load(), 3u);
  cache.ReleaseEntry(&second, false);
  cache.ReleaseEntry(&first, false);
  EXPECT_EQ(cache.Acquire(kAliceProcess)->referenceCount.load(), 2u);
}

TEST_F(ProcessUserCacheTest, UnknownUserGetsNoEntryEvenWithAToken) {
  ProcessUserCache cache(&owner);
  EXPECT_EQ(cache.Acquire(kUnknownUserProcess), nullptr);
  Os::HANDLE strangerToken = OpenProcessImpersonationToken(kUnknownUserProcess);
  ASSERT_NE(strangerToken, nullptr);
  EXPECT_FALSE(cache.UpdateIfMissing(kUnknownUserProcess, strangerToken));
  EXPECT_TRUE(TokenIsOpen(strangerToken));  // the caller's token stays the caller's
  Os::CloseHandle(strangerToken);
}

TEST_F(ProcessUserCacheTest, UpdateStoresOnlyWhatIsMissing) {
  ProcessUserCache cache(&owner);
  // No node: stored from the process's own token.
  EXPECT_TRUE(cache.UpdateIfMissing(kBobProcess, nullptr));
  // A live entry: nothing to do.
  EXPECT_FALSE(cache.UpdateIfMissing(kBobProcess, aliceToken));
  // The process ended: its node stays without an entry.
  cache.Housekeep(kBobProcess);
  EXPECT_EQ(cache.LiveNodeCount(), 1u);
  EXPECT_FALSE(cache.UpdateIfMissing(kBobProcess, nullptr));
  // A token given fills the empty node, with the token's user.
  EXPECT_TRUE(cache.UpdateIfMissing(kBobProcess, aliceToken));
  ProcessUserEntry* entry = cache.Acquire(kBobProcess);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::u16string_view(entry->userText), u"PC\\alice");
  EXPECT_NE(entry->token, aliceToken);  // a duplicate
  cache.ReleaseEntry(&entry, false);
  EXPECT_TRUE(TokenIsOpen(aliceToken));
}

TEST_F(ProcessUserCacheTest, TokenFromTheCanonizerIsDuplicatedNotTaken) {
  RunningProcesses history;
  history.running.insert(kClosedProcess);
  history.users[kClosedProcess] = u"PC\\bob";
  auto source = std::make_shared<FixedTokenSource>();
  source->userText = u"PC\\bob";
  source->token = bobToken;
  Os::HANDLE entryToken = nullptr;
  {
    ProcessUserCache cache(&owner);
    // Without the canonizer the process's token cannot be had.
    EXPECT_EQ(cache.Acquire(kClosedProcess), nullptr);
    cache.SetUserTokenSource(source);
    ProcessUserEntry* entry = cache.Acquire(kClosedProcess);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(source->questions.load(), 1);
    EXPECT_EQ(std::u16string_view(entry->userText), u"PC\\bob");
    EXPECT_NE(entry->token, bobToken);
    entryToken = entry->token;
    cache.ReleaseEntry(&entry, false);
    // A process whose own token opens does not ask the canonizer.
    ProcessUserEntry* alice = cache.Acquire(kAliceProcess);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(source->questions.load(), 1);
    cache.ReleaseEntry(&alice, false);
  }
  EXPECT_FALSE(TokenIsOpen(entryToken));
  EXPECT_TRUE(TokenIsOpen(bobToken));
}

// The host's engine: knows bob's token; counts its references.
class FakeCanonizerEngine final : public PathCanonizer {
 public:
  void AddRef() override { ++references; }
  uint32_t Release() override { return static_cast<uint32_t>(--references); }
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }
  CanonizerText* Canonicalize(const char16_t*, Os::HANDLE) override { return nullptr; }
  CanonizerText* CanonicalizeForProcess(const char16_t*, Os::HANDLE, const char16_t*, uint32_t, uint32_t) override {
    return nullptr;
  }
  CanonizerText* Decanonicalize(const char16_t*, const char16_t*) override { return nullptr; }
  Os::HANDLE GetUserToken(const char16_t* user) override {
    return std::u16string_view(user) == u"PC\\bob" ? token : nullptr;
  }
  CanonizerText* GetOutlookSecureTempFolders(const char16_t*) override { return nullptr; }
  uint32_t QueryState() override { return 0; }

  std::atomic<int> references{0};
  Os::HANDLE token = nullptr;
};

// The host's service provider, answering the canonizer engine when it has one.
class EngineProvider final : public IVexoInterface {
 public:
  void AddRef() override {}
  uint32_t Release() override { return 1; }
  uint32_t QueryInterface(VexoIID iid, void** out) override {
    if (engine == nullptr || !(iid == PathCanonizer::kIid)) {
      *out = nullptr;
      return VEXO_E_NOINTERFACE;
    }
    engine->AddRef();
    *out = static_cast<PathCanonizer*>(engine);
    return 0;
  }
  FakeCanonizerEngine* engine = nullptr;
};

TEST_F(ProcessUserCacheTest, RefreshAsksTheOwnerForTheEngineAgain) {
  RunningProcesses history;
  history.running.insert(kClosedProcess);
  history.users[kClosedProcess] = u"PC\\bob";
  FakeCanonizerEngine engine;
  engine.token = bobToken;
  EngineProvider provider;
  {
    ProcessUserCache cache(&provider);
    cache.RefreshPathCanonizer();  // no engine yet
    EXPECT_EQ(cache.Acquire(kClosedProcess), nullptr);
    provider.engine = &engine;
    cache.RefreshPathCanonizer();
    EXPECT_EQ(engine.references.load(), 1);
    cache.RefreshPathCanonizer();  // the old reference is given back
    EXPECT_EQ(engine.references.load(), 1);
    ProcessUserEntry* entry = cache.Acquire(kClosedProcess);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->token, bobToken);
    cache.ReleaseEntry(&entry, false);
  }
  EXPECT_EQ(engine.references.load(), 0);
  EXPECT_TRUE(TokenIsOpen(bobToken));
}

// Acquire, Housekeep, release: parked, destroyed by the first retired sweep
// that runs more than 30 s after the release, and only then.
TEST_F(ProcessUserCacheTest, ParkedEntryIsDestroyedByTheFirstLateRetiredSweep) {
  ProcessUserCache cache(&owner);
  ProcessUserEntry* entry = cache.Acquire(kAliceProcess);
  ASSERT_NE(entry, nullptr);
  const Os::HANDLE token = entry->token;
  cache.Housekeep(kAliceProcess);  // retire counter 1
  EXPECT_EQ(entry->referenceCount.load(), 1u);
  ProcessUserEntry* slot = entry;
  cache.ReleaseEntry(&slot, false);
  EXPECT_EQ(slot, entry);  // parked: the slot keeps its value
  EXPECT_EQ(cache.ParkedCount(), 1u);

  // 30 s on, a sweep runs (the 21st removal) but 30 s is not more than 30.
  clock.Advance(30'000);
  Churn(cache, 19);
  EXPECT_TRUE(TokenIsOpen(token));
  Churn(cache, 1);
  EXPECT_TRUE(TokenIsOpen(token));

  // Later than 30 s, but no sweep is due yet: still parked.
  clock.Advance(1'000);
  Churn(cache, 20);
  EXPECT_TRUE(TokenIsOpen(token));
  // The sweep: destroyed, token closed.
  Churn(cache, 1);
  EXPECT_FALSE(TokenIsOpen(token));
}

TEST_F(ProcessUserCacheTest, ReleasingAParkedEntryAgainDoesNotParkItTwice) {
  TraceCounter traces;
  ProcessUserCache cache(&owner);
  ProcessUserEntry* entry = cache.Acquire(kAliceProcess);
  ASSERT_NE(entry, nullptr);
  cache.Housekeep(kAliceProcess);
  ProcessUserEntry* slot = entry;
  cache.ReleaseEntry(&slot, false);
  ASSERT_EQ(cache.ParkedCount(), 1u);
  cache.ReleaseEntry(&slot, false);
  EXPECT_EQ(traces.Count(kTraceUserEntryZeroCount), 1);
  EXPECT_EQ(cache.ParkedCount(), 1u);
  EXPECT_TRUE(TokenIsOpen(entry->token));
}

// Every token the cache owns is closed exactly once at its destruction:
// live, parked, and an entry a caller released once too often, which then
// sits in both tables.
TEST_F(ProcessUserCacheTest, DestructionClosesEveryTokenOnce) {
  TraceCounter traces;
  std::vector<Os::HANDLE> tokens;
  {
    ProcessUserCache cache(&owner);
    ProcessUserEntry* live = cache.Acquire(kAliceProcess);
    ProcessUserEntry* parked = cache.Acquire(kBobProcess);
    ASSERT_NE(live, nullptr);
    ASSERT_NE(parked, nullptr);
    tokens = {live->token, parked->token};
    cache.ReleaseEntry(&live, false);
    cache.Housekeep(kBobProcess);
    cache.ReleaseEntry(&parked, false);
    ASSERT_TRUE(cache.UpdateIfMissing(7'000, aliceToken));
    ProcessUserEntry* overReleased = cache.Acquire(7'000);
    tokens.push_back(overReleased->token);
    ProcessUserEntry* copy = overReleased;
    cache.ReleaseEntry(&overReleased, false);
    cache.ReleaseEntry(&copy, false);  // one too many: parked while still live
    EXPECT_EQ(cache.ParkedCount(), 2u);
  }
  for (Os::HANDLE token : tokens) {
    EXPECT_FALSE(TokenIsOpen(token));
  }
  EXPECT_EQ(traces.Count(kTraceUserTokenNotClosed), 0);
}

// After more than 300 removing housekeeping calls, entries of processes the
// history no longer knows leave the live table (and are parked); empty nodes
// go; entries of running processes stay.
TEST_F(ProcessUserCacheTest, LiveSweepDropsEndedProcesses) {
  RunningProcesses history;
  history.running.insert(kBobProcess);
  ProcessUserCache cache(&owner);
  ProcessUserEntry* alice = cache.Acquire(kAliceProcess);
  ProcessUserEntry* bob = cache.Acquire(kBobProcess);
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  const Os::HANDLE aliceEntryToken = alice->token;
  cache.ReleaseEntry(&alice, false);
  cache.ReleaseEntry(&bob, false);

  Churn(cache, 300);
  EXPECT_EQ(cache.LiveNodeCount(), 302u);  // the churn's empty nodes stay until the sweep
  Churn(cache, 1);
  EXPECT_EQ(cache.LiveNodeCount(), 1u);
  ProcessUserEntry* again = cache.Acquire(kBobProcess);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->referenceCount.load(), 2u);
  cache.ReleaseEntry(&again, false);
  // alice's entry was parked by the sweep and goes with a later retired sweep.
  EXPECT_TRUE(TokenIsOpen(aliceEntryToken));
  clock.Advance(31'000);
  Churn(cache, 21);
  EXPECT_FALSE(TokenIsOpen(aliceEntryToken));
}

// Threads that miss the same key at once: one entry is built and every
// thread gets it, counted (a hit is served under a shared hold, a miss is
// looked for again under the exclusive one).
TEST_F(ProcessUserCacheTest, SimultaneousFirstAcquiresShareOneEntry) {
  ProcessUserCache cache(&owner);
  constexpr size_t kThreads = 6;
  std::vector<ProcessUserEntry*> got(kThreads, nullptr);
  std::atomic<size_t> ready{0};
  std::vector<std::thread> threads;
  for (size_t index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      got[index] = cache.Acquire(kBobProcess);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_NE(got[0], nullptr);
  for (ProcessUserEntry* entry : got) {
    EXPECT_EQ(entry, got[0]);
  }
  EXPECT_EQ(got[0]->referenceCount.load(), kThreads + 1);
  EXPECT_EQ(cache.LiveNodeCount(), 1u);
  for (ProcessUserEntry*& entry : got) {
    cache.ReleaseEntry(&entry, false);
  }
  EXPECT_EQ(cache.Acquire(kBobProcess)->referenceCount.load(), 2u);
}

// Notification threads and workers at once; run under ThreadSanitizer too.
TEST_F(ProcessUserCacheTest, ConcurrentUseKeepsCountsAndTokensSound) {
  std::vector<Os::HANDLE> seen;
  std::mutex seenLock;
  {
    ProcessUserCache cache(&owner);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (uint32_t worker = 0; worker < 4; ++worker) {
      threads.emplace_back([&, worker] {
        for (uint32_t round = 0; round < 200; ++round) {
          const uint64_t key = 60'000 + (round + worker) % 7;
          if (ProcessUserEntry* entry = cache.Acquire(kAliceProcess)) {
            cache.ReleaseEntry(&entry, false);
          }
          cache.UpdateIfMissing(key, bobToken);
          if (ProcessUserEntry* entry = cache.Acquire(key)) {
            {
              std::lock_guard hold(seenLock);
              seen.push_back(entry->token);
            }
            EXPECT_EQ(std::u16string_view(entry->userText), u"PC\\bob");
            cache.ReleaseEntry(&entry, false);
          }
          cache.Housekeep(key);
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop.load()) {
        clock.Advance(1'000);
        std::this_thread::yield();
      }
    });
    for (size_t index = 0; index + 1 < threads.size(); ++index) {
      threads[index].join();
    }
    stop.store(true);
    threads.back().join();
  }
  for (Os::HANDLE token : seen) {
    EXPECT_FALSE(TokenIsOpen(token));
  }
}

}  // namespace
}  // namespace Vexo::Controller
