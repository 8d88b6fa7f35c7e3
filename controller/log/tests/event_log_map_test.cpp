// The event-log states of event ids, the shared map's users, and the
// decorations.
#include <gtest/gtest.h>

#include "controller/log/event_log_map.h"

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

}  // namespace
}  // namespace LogTest
