// The R16 log object: a decoration is answered by whether the event's line
// is recorded as written, and the sent-event switch opens and closes this
// load's use of the event-log map.
#include <gtest/gtest.h>

#include <memory>

#include "controller/log/event_log_map.h"
#include "controller/log/log_object.h"
#include "controller/util/tests/config_manager_scope.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// Config item of the sent-event switch; SetSwitch writes it to the store, refreshes the manager,
// then tells the object.
constexpr uint32_t kItemSentEventSwitch = 0x01016002;

class R16LogTest : public testing::Test {
 protected:
  // The event-log map is shared state reached through free functions, so it is closed after each
  // test to start the next one closed.
  void TearDown() override { r16.CloseEventLogMap(); }

  void SetSwitch(bool on) {
    store->Set<bool>(kItemSentEventSwitch, on);
    manager.Manager()->OnItemChanged(0, kItemSentEventSwitch, nullptr);
    // The object is told last, after the store and the manager's cache already hold the new value.
    r16.OnConfigChanged(0, kItemSentEventSwitch);
  }

  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  UtilTest::ConfigManagerScope manager{store.get()};
  COrlendaLogR16 r16;
};

TEST_F(R16LogTest, DecorateAnswersWhetherTheEventsLineWasWritten) {
  SetSwitch(true);
  ASSERT_TRUE(EventLogMapEnabled());
  // Event id -> how it got its state.
  EnterPendingEventLog(10);  // -1
  EnterPendingEventLog(11);
  MarkEventLogged(11, true);  // 0
  EnterPendingEventLog(12);
  MarkEventLogged(12, true);
  MarkEventLogged(12, false);  // 2
  EnterPendingEventLog(13);
  MarkEventNotLogged(13);  // 1
  EnterPendingEventLog(14);
  MarkEventNotLogged(14);
  MarkEventLogged(14, false);  // 3
  MarkEventLogged(15, false);  // 4
  MarkEventNotLogged(16);      // 5
  const struct {
    uint64_t eventId;
    bool written;
  } cases[] = {{10, false}, {11, true}, {12, true},  {13, false},
               {14, true},  {15, true}, {16, false}, {17, false}};  // 17: no entry
  // Decorate is true for states 0, 2, 3 and 4, false for -1, 1, 5 and for an event with no entry.
  for (const auto& c : cases) EXPECT_EQ(r16.Decorate(c.eventId, u"a", u"b", false), c.written) << c.eventId;

  SetSwitch(false);
  EXPECT_FALSE(EventLogMapEnabled());
  // With the switch off, even event 11, recorded as written, answers false.
  EXPECT_FALSE(r16.Decorate(11, u"a", u"b", false));
}

TEST_F(R16LogTest, SwitchOnTwiceKeepsTheMapAndOtherItemsChangeNothing) {
  SetSwitch(true);
  MarkEventLogged(21, false);
  SetSwitch(true);
  // A second switch-on leaves the open map as it was, so event 21 keeps its state.
  EXPECT_EQ(GetEventLogState(21), kEventLogWrittenUnknown);
  store->Set<bool>(kItemSentEventSwitch, false);
  manager.Manager()->OnItemChanged(0, kItemSentEventSwitch, nullptr);
  // The stored switch is now off, but a change to another item is ignored, so the map stays
  // enabled.
  r16.OnConfigChanged(0, 0x01016003);
  EXPECT_TRUE(EventLogMapEnabled());
}

}  // namespace
}  // namespace LogTest
