// The pre/post list and the MD5 list on the manual clock: post matching,
// expiry at 180 s and what an expired pre-operation becomes, operations
// waiting for their file's MD5 until it is learnt or for 1800 s, the known
// MD5s, the stop with operations waiting (from several threads) and with a
// worker held in an act, and the bounded pending-hash set.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/core/queues/antivirus_lists.h"
#include "controller/operations/tests/operations_test_support.h"

namespace Vexo::Controller {
namespace {

using OperationsTest::FakeRecord;
using OperationsTest::Notified;

constexpr uint64_t kSecond = Os::kFileTimeUnitsPerSecond;

// An operation that counts its acts.
class CountingOperation final : public COperationInfoBase {
 public:
  CountingOperation() : COperationInfoBase(7, true, false) {}
  uint32_t Act() override {
    acts.fetch_add(1);
    return 0;
  }
  std::atomic<uint32_t> acts{0};
};

class AntivirusListsTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    SetLogHandOverObserverForTesting([this](COperationInfoBase*) { logged.fetch_add(1); });
  }
  void TearDown() override {
    SetLogHandOverObserverForTesting(nullptr);
    OperationsTestBase::TearDown();
  }

  static VexoPtr<CountingOperation> Counting(const Notified& what) {
    auto operation = VexoPtr<CountingOperation>::Adopt(new CountingOperation());
    auto notification = Notification(what);
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }
  // An operation of `kind` on `target` whose object record is `record`.
  static VexoPtr<CountingOperation> OnRecord(uint32_t kind, FakeRecord& record,
                                             std::u16string target = u"C:\\Data\\tool.exe") {
    auto operation = Counting({.operationType = kind, .target = std::move(target)});
    operation->SetObjectRecord(record.AsFile(), true);
    return operation;
  }
  // Moves the wall clock only: the lists' workers keep sleeping, and the
  // test calls their steps itself.
  void WallClockForward(uint64_t seconds) {
    clock.Manual().SetSystemFileTime(clock.Manual().SystemFileTime() + seconds * kSecond);
  }
  static void AwaitWorkerAsleep(CQueue& queue) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.Passes() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_NE(queue.Passes(), 0u);
  }

  std::atomic<uint32_t> logged{0};
  std::vector<COperationInfoBase*> completed;
};

TEST_F(AntivirusListsTest, PrePosKeepsOnlyTheInterceptedKinds) {
  CPrePosAVList list([](COperationInfoBase*) {});
  for (uint32_t kind : {0u, 1u, 2u, 3u, 64u}) {
    EXPECT_TRUE(list.Push(Counting({.operationType = kind}).get(), false)) << kind;
  }
  for (uint32_t kind : {4u, 7u, 36u, 61u}) {
    EXPECT_FALSE(list.Push(Counting({.operationType = kind}).get(), false)) << kind;
  }
  EXPECT_EQ(list.Count(), 5u);
}

TEST_F(AntivirusListsTest, PostOperationTakesOverTheMatchingPreOperation) {
  struct Case {
    uint32_t preKind, postKind;
    std::u16string postTarget, postImage;
    bool matches;
  } cases[] = {
      // clang-format off
      {1, 2, u"C:\\Data\\tool.exe", u"C:\\Windows\\explorer.exe", true},   // written kinds match each other
      {2, 1, u"c:\\data\\TOOL.EXE", u"C:\\WINDOWS\\explorer.exe", true},   // case does not count
      {1, 3, u"C:\\Data\\tool.exe", u"C:\\Windows\\explorer.exe", false},  // another kind
      {0, 0, u"C:\\Data\\other.exe", u"C:\\Windows\\explorer.exe", false}, // another target
      {0, 0, u"C:\\Data\\tool.exe", u"C:\\Windows\\notepad.exe", false},   // another image
      // clang-format on
  };
  for (const Case& c : cases) {
    CPrePosAVList list([](COperationInfoBase*) {});
    auto pre = Counting({.operationType = c.preKind, .target = u"C:\\Data\\tool.exe"});
    pre->SetOperationFlags(kOperationFlagTimeoutAnswered | 0x4);
    ASSERT_TRUE(list.Push(pre.get(), false));
    auto post = Counting({.operationType = c.postKind, .target = c.postTarget, .image = c.postImage});
    list.MatchPostOperation(post.get());
    EXPECT_EQ(list.Count(), c.matches ? 0u : 1u);
    EXPECT_EQ(post->GetOperationFlags(), c.matches ? (kOperationFlagTimeoutAnswered | 0x4) : 0u);
    EXPECT_EQ(pre->ReferenceCount(), c.matches ? 1 : 2);
    EXPECT_EQ(pre->acts.load(), 0u);
  }
  EXPECT_EQ(logged.load(), 0u);
}

TEST_F(AntivirusListsTest, PreOperationExpiresAt180SecondsCompletedOrDiscarded) {
  struct Case {
    std::u16string target;
    bool completed;
  } cases[] = {
      {u"C:\\Data\\panel.CPL", true},
      {u"C:\\Data\\tool.exe", true},
      {u"C:\\Data\\notes.txt", false},
      {u"C:\\Data\\x.exe\\notes", false},
  };
  for (const Case& c : cases) {
    std::vector<COperationInfoBase*> done;
    CPrePosAVList list([&done](COperationInfoBase* operation) { done.push_back(operation); });
    AwaitWorkerAsleep(list);
    auto pre = Counting({.operationType = 1, .target = c.target});
    ASSERT_TRUE(list.Push(pre.get(), false));
    list.SetStampForPath(u"c:\\data\\" + c.target.substr(8), 0x57);
    WallClockForward(179);
    EXPECT_FALSE(list.Expire(true));
    WallClockForward(1);
    EXPECT_TRUE(list.Expire(true));
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(done.size(), c.completed ? 1u : 0u) << std::string(c.target.begin(), c.target.end());
    EXPECT_NE(pre->GetOperationFlags() & kOperationFlagExpiredPre, 0u);
    EXPECT_EQ(pre->GetDataControlValue(4), 0x57u);
    EXPECT_EQ(pre->ReferenceCount(), 1);
  }
}

// The notify error code an expired pre-operation carries into its line is no
// statistics value: completed or discarded, the operation's statistics flag
// stays clear, so no kind-61 statistics line follows its line.
TEST_F(AntivirusListsTest, AnExpiredPreOperationsErrorCodeIsNoStatisticsValue) {
  for (const char16_t* target : {u"C:\\Data\\tool.exe", u"C:\\Data\\notes.txt"}) {
    CPrePosAVList list([](COperationInfoBase*) {});
    auto pre = Counting({.operationType = 1, .target = target});
    ASSERT_TRUE(list.Push(pre.get(), false));
    list.SetStampForPath(target, 0x57);
    EXPECT_TRUE(list.Expire(false));
    EXPECT_EQ(pre->GetDataControlValue(4), 0x57u);
    EXPECT_FALSE(pre->IsDataControlFifthSet());
  }
}

TEST_F(AntivirusListsTest, PreOperationAnsweredOnTimeoutAndLateIsCompletedAsLost) {
  std::vector<COperationInfoBase*> done;
  CPrePosAVList list([&done](COperationInfoBase* operation) { done.push_back(operation); });
  FakeRecord record{.state = 6};
  auto pre = OnRecord(0, record, u"C:\\Data\\notes.txt");
  pre->SetOperationFlags(kOperationFlagTimeoutAnswered);
  pre->GetTimeout().SetStart(CTimeout::Now() - 31000);
  ASSERT_TRUE(list.Push(pre.get(), false));
  EXPECT_TRUE(list.Expire(false));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(pre->GetReasonCode(), kLostReasonCode);
  EXPECT_EQ(pre->GetClassification(), kLostClassification);
  EXPECT_EQ(pre->GetLogAction(), kLostLogAction);
  EXPECT_EQ(pre->GetLogState(), 6u);
}

TEST_F(AntivirusListsTest, StopExpiresEveryPreOperation) {
  std::vector<COperationInfoBase*> done;
  auto list = std::make_unique<CPrePosAVList>([&done](COperationInfoBase* operation) { done.push_back(operation); });
  auto first = Counting({.operationType = 3, .target = u"C:\\Data\\a.dll"});
  auto second = Counting({.operationType = 64, .target = u"C:\\Data\\a.txt"});
  list->Push(first.get(), false);
  list->Push(second.get(), false);
  list->StopAndExpire();
  EXPECT_EQ(list->Count(), 0u);
  EXPECT_EQ(done.size(), 1u);
  EXPECT_EQ(first->ReferenceCount(), 1);
  EXPECT_EQ(second->ReferenceCount(), 1);
}

TEST_F(AntivirusListsTest, WaitingOperationsGetTheirMd5WhenItIsLearnt) {
  COpMD5List list;
  AwaitWorkerAsleep(list);
  FakeRecord waitingRecord{.key = {1, 2, 3}};
  FakeRecord otherRecord{.key = {9}};
  auto firstWrite = OnRecord(1, waitingRecord);
  auto secondWrite = OnRecord(2, waitingRecord);
  auto otherFile = OnRecord(1, otherRecord, u"C:\\Data\\other.exe");
  ASSERT_TRUE(list.PushLimited(firstWrite.get(), false));
  ASSERT_TRUE(list.PushLimited(secondWrite.get(), false));
  ASSERT_TRUE(list.PushLimited(otherFile.get(), false));
  EXPECT_EQ(list.Count(), 3u);

  // The antivirus side learns the file's MD5 with an operation of its own.
  FakeRecord learntRecord{.key = {1, 2, 3}, .md5 = {0xAA, 0xBB}};
  auto learning = OnRecord(1, learntRecord);
  list.FindQueuedByMd5(learning.get());
  EXPECT_EQ(firstWrite->acts.load(), 1u);
  EXPECT_EQ(secondWrite->acts.load(), 1u);
  EXPECT_EQ(otherFile->acts.load(), 0u);
  EXPECT_EQ(logged.load(), 2u);
  EXPECT_EQ(firstWrite->ReferenceCount(), 1);
  EXPECT_EQ(list.KnownCount(), 1u);

  // A later operation of the same file is not kept: its MD5 is known.
  auto thirdWrite = OnRecord(1, waitingRecord);
  EXPECT_FALSE(list.Push(thirdWrite.get(), false));
  EXPECT_EQ(thirdWrite->ReferenceCount(), 1);

  // The handed-on entries leave at the front; the other file still waits.
  WallClockForward(1799);
  EXPECT_FALSE(list.PopOldest(true));
  EXPECT_EQ(otherFile->acts.load(), 0u);
  WallClockForward(1);
  EXPECT_TRUE(list.PopOldest(true));
  EXPECT_EQ(otherFile->acts.load(), 1u);
  EXPECT_EQ(logged.load(), 3u);
  EXPECT_EQ(list.Count(), 0u);
}

TEST_F(AntivirusListsTest, LearntMd5IsOnlyTakenFromFileKindsWithAnMd5) {
  COpMD5List list;
  FakeRecord zeroMd5{.key = {4}};
  FakeRecord withMd5{.key = {4}, .md5 = {1}};
  list.FindQueuedByMd5(OnRecord(1, zeroMd5).get());
  list.FindQueuedByMd5(OnRecord(64, withMd5).get());
  EXPECT_EQ(list.KnownCount(), 0u);
  list.FindQueuedByMd5(OnRecord(3, withMd5).get());
  EXPECT_EQ(list.KnownCount(), 1u);
}

TEST_F(AntivirusListsTest, WorkerActsOnAnOperationWhoseMd5NeverCame) {
  FakeRecord record{.key = {5}};  // outlives the list, whose stop releases the write
  COpMD5List list;
  AwaitWorkerAsleep(list);
  auto write = OnRecord(1, record);
  ASSERT_TRUE(list.PushLimited(write.get(), false));
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  clock.Manual().Advance(1799ull * 1000);
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  EXPECT_EQ(write->acts.load(), 0u);
  clock.Manual().Advance(1000);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (write->acts.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(write->acts.load(), 1u);
}

TEST_F(AntivirusListsTest, StopWithOperationsWaitingActsOnAndLogsEachOnce) {
  auto list = std::make_unique<COpMD5List>();
  AwaitWorkerAsleep(*list);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<FakeRecord> records(kThreads * kEach);
  std::vector<VexoPtr<CountingOperation>> operations;
  for (size_t index = 0; index < records.size(); ++index) {
    records[index].key = {static_cast<uint8_t>(index + 1), static_cast<uint8_t>(index % 3)};
    operations.push_back(OnRecord(1, records[index]));
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> pushers;
  for (int thread = 0; thread < kThreads; ++thread) {
    pushers.emplace_back([&, thread] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) list->PushLimited(operations[thread * kEach + i].get(), false);
    });
  }
  // One file's MD5 arrives while the pushes go on.
  FakeRecord learnt{.key = {1, 0}, .md5 = {7}};
  auto learning = OnRecord(1, learnt);
  go.store(true);
  list->FindQueuedByMd5(learning.get());
  for (std::thread& pusher : pushers) pusher.join();
  list->StopAndPopAll();
  list.reset();
  for (const auto& operation : operations) {
    // The operation whose MD5 was known before its push was not kept.
    if (operation->acts.load() == 0) {
      EXPECT_EQ(TheOperationServices().FileRecordKey(operation->GetObjectRecord())[0], 1);
      continue;
    }
    EXPECT_EQ(operation->acts.load(), 1u);
    EXPECT_EQ(operation->ReferenceCount(), 1);
  }
  EXPECT_GE(logged.load(), static_cast<uint32_t>(records.size() - 1));
  EXPECT_LE(logged.load(), static_cast<uint32_t>(records.size()));
}

// An MD5 learnt without a file identity (the learning operation's record
// key zero) is handed to no waiting operation, not even one whose identity
// (its record's key, else that of its target) is zero too, and is not
// remembered for later operations without an identity. Known identities
// still match.
TEST_F(AntivirusListsTest, AZeroFileIdentityMatchesNothing) {
  struct Case {
    const char* what;
    std::array<uint8_t, 16> waitingKey, learntKey;
    uint32_t acted;
    size_t known;
  } cases[] = {
      {"both without an identity", {}, {}, 0, 0},
      {"the learning operation without one", {3}, {}, 0, 0},
      {"the same identity", {3}, {3}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logged.store(0);
    // The records outlive the list: its stop acts on the operations it still
    // holds, and they read their records when released.
    FakeRecord waitingRecord{.key = c.waitingKey};
    FakeRecord learntRecord{.key = c.learntKey, .md5 = {0xAA, 0xBB}};
    FakeRecord laterRecord{};
    COpMD5List list;
    // A target the machine does not hold: its identity cannot be taken.
    auto waiting = OnRecord(1, waitingRecord, u"C:\\Missing\\tool.exe");
    ASSERT_TRUE(list.PushLimited(waiting.get(), false));
    list.FindQueuedByMd5(OnRecord(1, learntRecord, u"C:\\Missing\\other.exe").get());
    EXPECT_EQ(waiting->acts.load(), c.acted);
    EXPECT_EQ(logged.load(), c.acted);
    EXPECT_EQ(list.KnownCount(), c.known);
    // A later operation without an identity is kept to wait for its own MD5.
    auto later = OnRecord(2, laterRecord, u"C:\\Missing\\third.exe");
    EXPECT_TRUE(list.Push(later.get(), false));
  }
}

// An operation whose act (or completion) does not end until the test lets
// it go; the worker of a list takes it first.
class HeldOperation final : public COperationInfoBase {
 public:
  HeldOperation() : COperationInfoBase(7, true, false) {}
  uint32_t Act() override {
    acts.fetch_add(1);
    Hold();
    return 0;
  }
  void Hold() {
    std::unique_lock hold(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_released; });
  }
  bool AwaitEntered() {
    std::unique_lock hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_entered; });
  }
  void LetGo() {
    std::lock_guard hold(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  std::atomic<uint32_t> acts{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
};

// The stop of either list while its worker is held in an act that does not
// end (a host that never answers): the stop gives the worker up after 10 s
// of the clock and acts on (or expires) what is left itself, each once; the
// list goes only once the held worker has left.
TEST_F(AntivirusListsTest, StopGivesUpAWorkerHeldInAnActAndHandlesTheRest) {
  for (const bool md5List : {true, false}) {
    SCOPED_TRACE(md5List ? "OpMD5Q" : "PrePosQ");
    logged.store(0);
    // The records outlive the operations, which read them when released.
    FakeRecord heldRecord{.key = {1}};
    FakeRecord otherRecord{.key = {2}};
    auto held = VexoPtr<HeldOperation>::Adopt(new HeldOperation());
    held->Init(Notification({.operationType = 1, .target = u"C:\\Data\\held.exe"}).get(),
               OperationsTest::kBehaviourCode);
    held->SetObjectRecord(heldRecord.AsFile(), true);
    auto other = OnRecord(1, otherRecord, u"C:\\Data\\other.exe");
    // The pre/post list completes what expires: the held operation's
    // completion does not end, the other's does at once.
    std::atomic<uint32_t> completions{0};
    std::unique_ptr<CQueue> list;
    if (md5List) {
      list = std::make_unique<COpMD5List>();
    } else {
      list = std::make_unique<CPrePosAVList>([&](COperationInfoBase* operation) {
        completions.fetch_add(1);
        if (operation == held.get()) held->Hold();
      });
    }
    AwaitWorkerAsleep(*list);
    ASSERT_TRUE(list->PushLimited(held.get(), false));
    ASSERT_TRUE(list->PushLimited(other.get(), false));
    // Both are old enough for the worker's next pass, which takes the held
    // one first.
    WallClockForward(md5List ? kMd5WaitSeconds : kPrePosMaxAgeSeconds);
    ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
    clock.Advance(kQueuePeriodAtRest);
    ASSERT_TRUE(held->AwaitEntered());

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      if (auto* md5 = dynamic_cast<COpMD5List*>(list.get())) {
        md5->StopAndPopAll();
      } else {
        static_cast<CPrePosAVList*>(list.get())->StopAndExpire();
      }
      stopped.store(true);
    });
    uint64_t moved = 0;
    while (!stopped.load() && moved < 30'000) {
      if (!clock.Manual().AwaitWaiters(1, std::chrono::milliseconds(200))) continue;
      clock.Advance(100);
      moved += 100;
      clock.Manual().AwaitWokenWaiting(std::chrono::milliseconds(200));
    }
    if (!stopped.load()) {
      // The stop waits for the held act: it is let go so that the test ends.
      held->LetGo();
      stopper.join();
      FAIL() << "the stop did not return while the act was held";
    }
    stopper.join();
    EXPECT_GE(moved, kQueueStopWaitMs);
    EXPECT_LE(moved, kQueueStopWaitMs + 200);
    EXPECT_TRUE(list->Abandoned());
    EXPECT_EQ(list->Count(), 0u);
    if (md5List) {
      EXPECT_EQ(other->acts.load(), 1u);
      EXPECT_EQ(logged.load(), 1u);
    } else {
      EXPECT_EQ(completions.load(), 2u);
    }

    // The held act ends; the list waits for its worker as it goes.
    held->LetGo();
    list.reset();
    EXPECT_EQ(held->ReferenceCount(), 1);
    EXPECT_EQ(other->ReferenceCount(), 1);
    if (md5List) {
      EXPECT_EQ(held->acts.load(), 1u);
      EXPECT_EQ(logged.load(), 2u);
    }
  }
}

TEST(PendingHashSetTest, KeepsAtMost1001PairsDroppingTheOldest) {
  PendingHashSet set;
  auto hash = [](uint32_t n) {
    Md5Bytes bytes{};
    bytes[0] = static_cast<uint8_t>(n);
    bytes[1] = static_cast<uint8_t>(n >> 8);
    return bytes;
  };
  for (uint32_t n = 0; n < 1001; ++n) ASSERT_TRUE(set.Track(hash(n), n));
  EXPECT_EQ(set.Size(), 1001u);
  EXPECT_FALSE(set.Track(hash(5), 5));  // the same pair
  EXPECT_TRUE(set.Contains(hash(0)));
  EXPECT_TRUE(set.Track(hash(2000), 2000));
  EXPECT_EQ(set.Size(), 1001u);
  EXPECT_FALSE(set.Contains(hash(0)));
  EXPECT_TRUE(set.Track(hash(7), 99));  // the same hash with another id
  EXPECT_EQ(set.RemoveHash(hash(7)), 2u);
  EXPECT_FALSE(set.Contains(hash(7)));
}

}  // namespace
}  // namespace Vexo::Controller
