// The status worker against the host stand-in's analysis service and the
// agent store stand-in, on the manual clock: the interval text and table,
// a round's refresh of a file record, the thread's rounds and re-reads, and
// stops while the thread sleeps or waits for an answer the host never gives,
// with other threads queueing items and asking intervals meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/shared/controller_analysis_service.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/core/monitors/status_worker.h"
#include "host/stand_in_host.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

using Host::AnalysisObjectsScript;
using Host::ScriptedAnalysisResult;

constexpr char16_t kPath[] = u"C:\\Tools\\tool.exe";
constexpr uint32_t kRefreshKind = 2;
constexpr char16_t kIntervals[] = u"1;10|7;60|30;1440#2;20|14;120|60;2880#3;30";

std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// An answer with the required values and any extra ones.
AnalysisObjectsScript Answer(uint32_t mwClass, uint32_t detection,
                             std::vector<std::pair<std::u16string, std::vector<uint8_t>>> extra = {},
                             AnalysisObjectsScript::Timing timing = AnalysisObjectsScript::Timing::AtOnce) {
  ScriptedAnalysisResult result;
  result.values = {{u"ANALYSIS_RESULT_FINALTECH", U32(0)},
                   {u"MWClass", U32(mwClass)},
                   {u"DetectionID", U32(detection)},
                   {u"MalwareID", U32(0)},
                   {u"MWType", U32(0)}};
  for (auto& [name, bytes] : extra) result.values[name] = std::move(bytes);
  AnalysisObjectsScript script;
  script.results = {result};
  script.timing = timing;
  return script;
}

TEST(RecheckIntervalsTest, TextsAcceptedOnlyWithFourteenNumbersInTheirPlaces) {
  struct Case {
    const char* name;
    std::u16string text;
    bool accepted;
  };
  const Case cases[] = {
      {"all fourteen", kIntervals, true},
      {"white space before numbers and at the end", u" 1; 10|7;60|30;1440#2;20|14;120|60;2880#3;30 ", true},
      {"signed numbers", u"-1;+10|7;60|30;1440#2;20|14;120|60;2880#3;30", true},
      {"only the first two pairs", u"1;10|7;60", false},
      {"one number more", u"1;10|7;60|30;1440#2;20|14;120|60;2880#3;30|4;40", false},
      {"other separators", u"1,10|7;60|30;1440#2;20|14;120|60;2880#3;30", false},
      {"text after the last number", u"1;10|7;60|30;1440#2;20|14;120|60;2880#3;30x", false},
      {"a number beyond 32 bits", u"1;10|7;60|30;1440#2;20|14;120|60;2880#3;4294967296", false},
      {"a number missing", u"1;10|7;60|30;1440#2;20|14;120|60;#3;30", false},
      {"empty", u"", false},
      {"longer than any table needs", std::u16string(300, u'1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRecheckIntervalText(c.text).has_value(), c.accepted);
  }
  const auto table = ParseRecheckIntervalText(kIntervals);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ((*table)[0].days, 1);
  EXPECT_EQ((*table)[2].minutes, 1440);
  EXPECT_EQ((*table)[6].days, 3);
  EXPECT_EQ((*table)[6].minutes, 30);
}

TEST(RecheckIntervalsTest, IntervalForAgePicksTheFirstRowWhoseDaysExceedTheAge) {
  const RecheckIntervalRow rows[] = {{1, 10}, {7, 60}, {30, 1440}};
  struct Case {
    int64_t age;
    int64_t interval;
  };
  const Case cases[] = {
      {3600, 600},       {86400 - 1, 600},    {86400, 3600},  // an age of exactly one day falls into the second row
      {2 * 86400, 3600}, {20 * 86400, 86400}, {60 * 86400, 86400},
  };
  for (const Case& c : cases) EXPECT_EQ(IntervalForAge(rows, 3, c.age), c.interval) << c.age;
  const RecheckIntervalRow single[] = {{5, 15}};
  for (int64_t age : {int64_t{0}, int64_t{4 * 86400}, int64_t{50 * 86400}}) {
    EXPECT_EQ(IntervalForAge(single, 1, age), 900);
  }
  EXPECT_EQ(IntervalForAge(nullptr, 3, 0), 0);
  EXPECT_EQ(IntervalForAge(rows, 0, 0), 0);
}

class StatusWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    Agent::ResetAgentForTesting();
    BindAgentInterfaces(agent);
    tables = RecordTableSet::Create(&agent);
    ASSERT_NE(tables, nullptr);
    slot.Open(host.ControllerInterface());
  }
  void TearDown() override {
    worker.reset();
    slot.MarkUnavailable();
    slot.Free();
    host.AnalysisObjects().Shutdown();
    tables.reset();
    Agent::ResetAgentForTesting();
  }

  std::unique_ptr<StatusWorker> MakeWorker() {
    StatusWorker::Sources sources;
    sources.analysisService = [this] { return slot.Holder(); };
    sources.recordTables = [this] { return tables.get(); };
    sources.readIntervalText = [this] {
      std::lock_guard hold(textLock);
      ++textReads;
      return intervalText;
    };
    sources.mayRereadIntervals = [] { return true; };
    return std::make_unique<StatusWorker>(std::move(sources));
  }

  // A file record of key 0x11... with `state` and `flags`, released.
  std::array<uint8_t, 16> StageRecord(uint8_t state, uint64_t flags) {
    std::array<uint8_t, 16> key{};
    key.fill(0x11);
    FileRecord* record = nullptr;
    EXPECT_EQ(tables->FindOrCreateFileRecord(key.data(), &record, 0, nullptr), 0);
    record->image[kFileStateOffset] = state;
    SetImageU64(record->image, kFileFlagsOffset, flags);
    SetImageU64(record->image, kFileVerdictTimeOffset, 77);
    record->modified = 0;
    ReleaseFileRecord(record, kReleaseUnchanged);
    return key;
  }

  FileRecord* Held(const std::array<uint8_t, 16>& key) {
    FileRecord* record = nullptr;
    EXPECT_EQ(tables->FindOrCreateFileRecord(key.data(), &record, 1, nullptr), 0);
    return record;
  }

  void Queue(StatusWorker& target, const std::array<uint8_t, 16>& key) {
    FileRecord* record = Held(key);
    target.AddStatusItem(*record, kPath);
    ReleaseFileRecord(record, kReleaseUnchanged);
  }

  int64_t Now() const { return Os::SystemUnixTime(); }

  // Moves the clock one pause at a time until the worker has run `rounds`
  // rounds (a round's request may end on the host's thread after the move);
  // false when that did not happen within a few seconds of real time.
  bool AwaitRounds(uint64_t rounds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (worker->RoundsRun() < rounds && std::chrono::steady_clock::now() < limit) {
      const uint64_t before = worker->RoundsRun();
      if (!clock.Manual().AwaitWaiters(1)) return false;
      clock.Advance(1000);
      while (worker->RoundsRun() == before && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return worker->RoundsRun() >= rounds;
  }

  Os::ScopedManualClock clock;
  Host::StandInHost host;
  ControllerAnalysisServiceSlot slot;
  AgentInterfaceTable agent;
  std::unique_ptr<RecordTableSet> tables;
  std::unique_ptr<StatusWorker> worker;
  std::mutex textLock;
  std::u16string intervalText = kIntervals;
  int textReads = 0;
};

TEST_F(StatusWorkerTest, IntervalsByRecordStateGroup) {
  worker = MakeWorker();
  EXPECT_EQ(worker->RecheckIntervalSeconds(1, 0), 0);  // no table yet
  worker->ParseRecheckIntervals(kIntervals);
  struct Case {
    uint8_t state;
    int64_t age;
    int64_t interval;
  };
  const Case cases[] = {
      // clang-format off
      {1, 0, 600},          {1, 3 * 86400, 3600},  {2, 0, 1200},  {6, 5 * 86400, 7200}, {7, 90 * 86400, 172800},
      {0, 0, 1800},         {3, 0, 1800},          {5, 9 * 86400, 1800}, {8, 0, 1800},
      {4, 0, 0},            {9, 0, 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(worker->RecheckIntervalSeconds(c.state, c.age), c.interval) << int(c.state) << " " << c.age;
  }
  // The same text again changes nothing; a text that does not parse leaves
  // the table.
  worker->ParseRecheckIntervals(kIntervals);
  worker->ParseRecheckIntervals(u"1;10|7;60");
  EXPECT_EQ(worker->RecheckIntervalSeconds(1, 0), 600);
  worker->ParseRecheckIntervals(u"1;1|7;60|30;1440#2;20|14;120|60;2880#3;30");
  EXPECT_EQ(worker->RecheckIntervalSeconds(1, 0), 60);
}

TEST_F(StatusWorkerTest, ARoundAppliesTheHostsAnswerToTheFileRecord) {
  struct Case {
    const char* name;
    uint8_t state;
    uint64_t flags;
    AnalysisObjectsScript answer;
    bool answered;
    uint8_t wantState;
    uint64_t wantFlags;
    bool checkTimeSet;
  };
  const uint64_t recordFlags = 0x0000000500004204ull | 0x800 | 0x40 | 0x1;
  const Case cases[] = {
      // Known good: state 2, bits the answer decides cleared and set again
      // from it, the upper half cleared, check time now.
      {"goodware with facts", 0, recordFlags,
       Answer(100, 0, {{u"SFXType", U32(1)}, {u"HasMacros", {1}}, {u"ANALYSIS_RESULT_RECOMMENDED", U32(2)}}), true, 2,
       ((0x4204 | 0x800 | 0x40 | 0x1) & 0xF5E7FD94) | 0x1 | 0x02000000 | 0x40, true},
      // Class 0 with detection 0 keeps a state of 8 and the check time.
      {"nothing known, state 8", 8, 0x4004, Answer(0, 0), true, 8, 0x4004, false},
      // Class 0 with a detection: the check time is set.
      {"nothing known with a detection", 3, 0x4004, Answer(0, 5), true, 0, 0x4004, true},
      // Class 1 clears bit 0x800.
      {"class 1", 0, 0x4804, Answer(30, 0), true, 1, 0x4004, true},
      // No answer: the record stays.
      {"no answer", 8, 0x4804, AnalysisObjectsScript{}, false, 8, 0x4804, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker = MakeWorker();
    host.AnalysisObjects().Script(kRefreshKind, kPath, c.answer);
    const auto key = StageRecord(c.state, c.flags);
    Queue(*worker, key);
    EXPECT_EQ(worker->QueuedItems(), 1u);
    clock.Advance(5000);
    EXPECT_TRUE(worker->RunStatusRound());
    EXPECT_EQ(worker->QueuedItems(), 0u);
    FileRecord* record = Held(key);
    EXPECT_EQ(record->image[kFileStateOffset], c.wantState);
    EXPECT_EQ(FileRecordFlags(*record), c.wantFlags);
    EXPECT_EQ(ImageU64(record->image, kFileVerdictTimeOffset), c.checkTimeSet ? static_cast<uint64_t>(Now()) : 77u);
    EXPECT_EQ(record->ReleaseState(), c.answered ? kReleaseModified : kReleaseUnchanged);
    ReleaseFileRecord(record, kReleaseUnchanged);
    worker.reset();
    tables->PurgeAllRecordTables();
  }
}

// A round takes every item queued before it, each asked about and applied;
// items queued after it wait for the next round.
TEST_F(StatusWorkerTest, ARoundTakesEveryItemQueuedBeforeIt) {
  host.AnalysisObjects().Script(kRefreshKind, kPath, Answer(100, 0));
  worker = MakeWorker();
  std::vector<std::array<uint8_t, 16>> keys;
  for (uint8_t index = 0; index < 5; ++index) {
    std::array<uint8_t, 16> key{};
    key.fill(static_cast<uint8_t>(0x20 + index));
    FileRecord* record = nullptr;
    ASSERT_EQ(tables->FindOrCreateFileRecord(key.data(), &record, 0, nullptr), 0);
    record->image[kFileStateOffset] = 0;
    ReleaseFileRecord(record, kReleaseUnchanged);
    keys.push_back(key);
  }
  const auto state = [this](const std::array<uint8_t, 16>& key) {
    FileRecord* record = Held(key);
    const uint8_t value = record->image[kFileStateOffset];
    ReleaseFileRecord(record, kReleaseUnchanged);
    return value;
  };
  for (size_t index = 0; index < 3; ++index) Queue(*worker, keys[index]);
  EXPECT_EQ(worker->QueuedItems(), 3u);
  EXPECT_TRUE(worker->RunStatusRound());
  EXPECT_EQ(worker->QueuedItems(), 0u);
  for (size_t index = 0; index < 5; ++index) EXPECT_EQ(state(keys[index]), index < 3 ? 2 : 0) << index;
  for (size_t index = 3; index < 5; ++index) Queue(*worker, keys[index]);
  EXPECT_EQ(worker->QueuedItems(), 2u);
  EXPECT_TRUE(worker->RunStatusRound());
  EXPECT_EQ(worker->QueuedItems(), 0u);
  for (size_t index = 0; index < 5; ++index) EXPECT_EQ(state(keys[index]), 2) << index;
}

// The thread: the first round at once, one a second after; items queued
// meanwhile are refreshed by the next round; every 30th round the interval
// text is read again.
TEST_F(StatusWorkerTest, TheThreadRunsRoundsOnTheClock) {
  host.AnalysisObjects().Script(kRefreshKind, kPath, Answer(100, 0));
  worker = MakeWorker();
  ASSERT_TRUE(worker->Start());
  EXPECT_EQ(worker->RecheckIntervalSeconds(1, 0), 600);  // read before the thread started
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(worker->RoundsRun(), 1u);
  const auto key = StageRecord(0, 0x4004);
  Queue(*worker, key);
  ASSERT_TRUE(AwaitRounds(2));
  FileRecord* record = Held(key);
  EXPECT_EQ(record->image[kFileStateOffset], 2);
  ReleaseFileRecord(record, kReleaseUnchanged);

  {
    std::lock_guard hold(textLock);
    intervalText = u"1;1|7;60|30;1440#2;20|14;120|60;2880#3;30";
  }
  ASSERT_TRUE(AwaitRounds(30));
  // The re-read follows the 30th round before the thread sleeps again.
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  EXPECT_EQ(worker->RecheckIntervalSeconds(1, 0), 60);
  std::lock_guard hold(textLock);
  EXPECT_EQ(textReads, 2);
}

// A stop while the thread sleeps returns without the clock moving, with
// other threads queueing items and asking for intervals meanwhile.
TEST_F(StatusWorkerTest, AStopWhileTheThreadSleepsReturnsAtOnce) {
  worker = MakeWorker();
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  const auto key = StageRecord(0, 0x4004);
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int thread = 0; thread < 3; ++thread) {
    callers.emplace_back([&] {
      while (!done.load()) {
        Queue(*worker, key);
        (void)worker->RecheckIntervalSeconds(2, 100);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  worker->Stop();
  EXPECT_TRUE(worker->ThreadEnded());
  done = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(worker->QueuedItems(), 0u);  // nothing is queued after the stop
}

// A stop while the thread waits for an answer the host never gives: as the
// library stops, the analysis service is let go first; the waiting request
// sees it at its next step, and the stop returns. The record is not written.
TEST_F(StatusWorkerTest, AStopDuringAnUnansweredRequestReturnsAfterTheRequestsStep) {
  host.AnalysisObjects().Script(kRefreshKind, kPath, Answer(100, 0, {}, AnalysisObjectsScript::Timing::Never));
  worker = MakeWorker();
  const auto key = StageRecord(0, 0x4004);
  Queue(*worker, key);
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the request's wait
  slot.MarkUnavailable();
  auto stop = std::async(std::launch::async, [&] { worker->Stop(); });
  ASSERT_TRUE(clock.AwaitWaiters(2));  // and the stop's
  clock.Advance(1000);
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(worker->ThreadEnded());
  FileRecord* record = Held(key);
  EXPECT_EQ(record->image[kFileStateOffset], 0);
  ReleaseFileRecord(record, kReleaseUnchanged);
}

// Without the service let go, the stop waits ten seconds and leaves the
// thread to end alone; the thread keeps what it uses and ends once the
// service goes.
TEST_F(StatusWorkerTest, AStopLeavesAThreadThatDoesNotEndAfterTenSeconds) {
  host.AnalysisObjects().Script(kRefreshKind, kPath, Answer(100, 0, {}, AnalysisObjectsScript::Timing::Never));
  worker = MakeWorker();
  const auto key = StageRecord(0, 0x4004);
  Queue(*worker, key);
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  auto stop = std::async(std::launch::async, [&] { worker->Stop(); });
  ASSERT_TRUE(clock.AwaitWaiters(2));
  clock.Advance(10000);
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(worker->ThreadEnded());
  slot.MarkUnavailable();
  while (!worker->ThreadEnded()) {
    clock.Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FileRecord* record = Held(key);
  EXPECT_EQ(record->image[kFileStateOffset], 0);
  ReleaseFileRecord(record, kReleaseUnchanged);
}

}  // namespace
}  // namespace Vexo::Controller
