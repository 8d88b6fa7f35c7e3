// The event-log states of event ids, the shared map's users, and the
// decorations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controller/log/event_log_map.h"
#include "controller/log/log_object.h"
#include "controller/operations/operation_services.h"
#include "host/time_service.h"
#include "log_test_support.h"
#include "platform/os/manual_clock.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

class EventLogMapTest : public testing::Test {
 protected:
  void SetUp() override { OpenEventLogMapUse(); }
  void TearDown() override {
    CloseEventLogMapUse();
    ClearEventDecorationsForTesting();
  }
};

TEST_F(EventLogMapTest, StatesMoveAsScopesCommit) {
  // Event 7: primary pending, written, then written again.
  EXPECT_TRUE(EnterPendingEventLog(7));
  EXPECT_EQ(GetEventLogState(7), kEventLogPending);
  MarkEventLogged(7, false);  // a non-primary commit leaves it pending
  EXPECT_EQ(GetEventLogState(7), kEventLogPending);
  MarkEventLogged(7, true);
  EXPECT_EQ(GetEventLogState(7), kEventLogWritten);
  MarkEventLogged(7, false);
  EXPECT_EQ(GetEventLogState(7), kEventLogWrittenAgain);
  // Event 8: pending, not written (twice, as a scope's destructor repeats it), then written late.
  EnterPendingEventLog(8);
  MarkEventNotLogged(8);
  MarkEventNotLogged(8);
  EXPECT_EQ(GetEventLogState(8), kEventLogNotWritten);
  MarkEventLogged(8, true);
  EXPECT_EQ(GetEventLogState(8), kEventLogWrittenLate);
  // Unknown events.
  MarkEventLogged(9, true);
  MarkEventNotLogged(10);
  EXPECT_EQ(GetEventLogState(9), kEventLogWrittenUnknown);
  EXPECT_EQ(GetEventLogState(10), kEventLogNotWrittenUnknown);
  EXPECT_EQ(GetEventLogState(11), kEventLogNoEntry);
  // Event id 0 is never stored; a second pending entry keeps the first state.
  EXPECT_FALSE(EnterPendingEventLog(0));
  EnterPendingEventLog(9);
  EXPECT_EQ(GetEventLogState(9), kEventLogWrittenUnknown);
  EXPECT_EQ(EventLogEntryCount(), 4u);
}

TEST_F(EventLogMapTest, TheLastUserFreesTheMapAndAClosedUseSeesNothing) {
  EnterPendingEventLog(5);
  CloseEventLogMapUse();
  EXPECT_FALSE(EventLogMapEnabled());
  EXPECT_EQ(GetEventLogState(5), kEventLogNoEntry);
  EXPECT_FALSE(EnterPendingEventLog(5));
  OpenEventLogMapUse();
  EXPECT_EQ(GetEventLogState(5), kEventLogNoEntry);  // a fresh map
  EXPECT_EQ(EventLogMapName(), "Local\\MapEventLog_1");
}

// Threads entering and marking events while the use closes and opens
// again: each call sees the map whole or none at all, the close waits for
// the calls using the map, and after the last close nothing is kept.
TEST_F(EventLogMapTest, CallsInFlightWhileTheUseClosesAndOpens) {
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (uint64_t id = 1 + static_cast<uint64_t>(thread) * 1000000; !stop.load(); ++id) {
        EnterPendingEventLog(id);
        MarkEventLogged(id, true);
        GetEventLogState(id);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    CloseEventLogMapUse();
    EXPECT_FALSE(EventLogMapEnabled());
    OpenEventLogMapUse();
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  CloseEventLogMapUse();
  EXPECT_FALSE(EnterPendingEventLog(3));
  EXPECT_EQ(EventLogEntryCount(), 0u);
}

TEST_F(EventLogMapTest, DecorationsAreKeptPerEventUntilRemoved) {
  EXPECT_EQ(GetEventDecoration(3), ";");
  EXPECT_EQ(StoreEventDecoration(0, "a;b"), 0x80000000u);
  EXPECT_EQ(StoreEventDecoration(3, "T1059;Command line"), 0u);
  EXPECT_EQ(StoreEventDecoration(3, "T1204;User run"), 0u);
  EXPECT_EQ(GetEventDecoration(3), "T1204;User run");
  RemoveEventDecoration(3);
  EXPECT_EQ(GetEventDecoration(3), ";");
}

// The kind-444 line by the event's state: its value, its record type, and
// the state it leaves; no line for an event never pending, nor for one the
// host's time service holds no time for.
class DecorationLineTest : public LogTestBase {
 protected:
  // The host's time service, which keeps the events' times.
  class HostTimes final : public OperationServices {
   public:
    HostTimeService* TimeService() override { return service.get(); }
    VexoPtr<Vexo::Host::TimeService> service = Vexo::Host::TimeService::Create(std::make_shared<Vexo::Host::CallLog>());
  };

  void SetUp() override {
    LogTestBase::SetUp();
    OpenEventLogMapUse();
    InstallLogObject(log.get());
    InstallOperationServices(&times);
    times.service->SetEventTimeSource(3);
  }
  void TearDown() override {
    InstallOperationServices(nullptr);
    InstallLogObject(nullptr);
    CloseEventLogMapUse();
    LogTestBase::TearDown();
  }

  Vexo::Os::ScopedManualClock clock;
  HostTimes times;
};

TEST_F(DecorationLineTest, ValueRecordTypeAndStateByTheEventsState) {
  const struct {
    const char* name;
    bool pending;   // entered pending first
    int commit;     // 0: none, 1: logged, 2: not logged
    bool hostTime;  // the host keeps a time for the event
    uint8_t mode;
    const char* value;  // nullptr: no line
    uint32_t recordType;
    int32_t stateAfter;
  } cases[] = {
      {"written", true, 1, true, 0, "1", 0x666, kEventLogWrittenAgain},
      {"pending", true, 0, true, 0, "1", 0x666, kEventLogPending},
      {"not written while pending", true, 2, true, 1, "3", 0x66C, kEventLogWrittenLate},
      {"unknown to the map", false, 0, true, 0, "-1", 0x666, kEventLogWrittenUnknown},
      {"never pending, not written", false, 2, true, 0, nullptr, 0, kEventLogNotWrittenUnknown},
      // No time of the host for the event: no line, the state stays.
      {"written, no host time", true, 1, false, 0, nullptr, 0, kEventLogWritten},
      {"unknown to the map, no host time", false, 0, false, 0, nullptr, 0, kEventLogNoEntry},
  };
  uint64_t eventId = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    ++eventId;
    if (c.hostTime) times.service->StageEventStamp(eventId, Vexo::Os::ManualClock::kDefaultFileTime - 10'000'000);
    if (c.pending) EnterPendingEventLog(eventId);
    if (c.commit == 1) MarkEventLogged(eventId, true);
    if (c.commit == 2) MarkEventNotLogged(eventId);
    EXPECT_TRUE(WriteDecorationLine(eventId, u"T1059 caf\u00e9", c.mode));
    const auto lines = Lines();
    if (c.value == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].recordType, c.recordType);
      EXPECT_EQ(lines[0].text, std::string("444;01/01/2024 00:00:00.0000000;T1059 caf\xc3\xa9;"
                                           "12/31/2023 23:59:59.0000000;") +
                                   c.value + "\n");
    }
    EXPECT_EQ(GetEventLogState(eventId), c.stateAfter);
  }
}

// Without the host's time service the event's time is 0 (the log time text
// gives the current time for it) and the line is written.
TEST_F(DecorationLineTest, WithoutTheTimeServiceTheLineTakesTimeZeroForTheEvent) {
  InstallOperationServices(nullptr);
  EXPECT_TRUE(WriteDecorationLine(9100, u"T1059", 0));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, 0x666u);
  EXPECT_EQ(lines[0].text, "444;01/01/2024 00:00:00.0000000;T1059;01/01/2024 00:00:00.0000000;-1\n");
  EXPECT_EQ(GetEventLogState(9100), kEventLogWrittenUnknown);
}

}  // namespace
}  // namespace LogTest
