// The event-log states of event ids, the shared map's users, and the
// decorations.
#include <gtest/gtest.h>

#include "controller/log/event_log_map.h"
#include "controller/log/log_object.h"
#include "log_test_support.h"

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
// the state it leaves; no line for an event never pending.
class DecorationLineTest : public LogTestBase {
 protected:
  void SetUp() override {
    LogTestBase::SetUp();
    OpenEventLogMapUse();
    InstallLogObject(log.get());
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    CloseEventLogMapUse();
    LogTestBase::TearDown();
  }
};

TEST_F(DecorationLineTest, ValueRecordTypeAndStateByTheEventsState) {
  const struct {
    const char* name;
    bool pending;    // entered pending first
    int commit;      // 0: none, 1: logged, 2: not logged
    uint8_t mode;
    const char* value;  // nullptr: no line
    uint32_t recordType;
    int32_t stateAfter;
  } cases[] = {
      {"written", true, 1, 0, "1", 0x666, kEventLogWrittenAgain},
      {"pending", true, 0, 0, "1", 0x666, kEventLogPending},
      {"not written while pending", true, 2, 1, "3", 0x66C, kEventLogWrittenLate},
      {"unknown to the map", false, 0, 0, "-1", 0x666, kEventLogWrittenUnknown},
      {"never pending, not written", false, 2, 0, nullptr, 0, kEventLogNotWrittenUnknown},
  };
  uint64_t eventId = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    ++eventId;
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
      std::string text = lines[0].text;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      EXPECT_TRUE(text.starts_with("444;")) << text;
      EXPECT_NE(text.find(";T1059 caf\xc3\xa9;"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with(std::string(";") + c.value)) << text;
    }
    EXPECT_EQ(GetEventLogState(eventId), c.stateAfter);
  }
}

}  // namespace
}  // namespace LogTest
