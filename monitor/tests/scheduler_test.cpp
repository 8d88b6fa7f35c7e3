#include "monitor/scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "monitor/tests/monitor_fixture.h"
#include "platform/os/time_zone.h"

namespace Vexo::Monitor {
namespace {

using Testing::MondayAt;

struct ParseCase {
  const char16_t* text;
  ScheduleWindows windows;
};

TEST(ScheduleText, ParsesEntriesUntilTheFirstIncompleteOneAndSorts) {
  const ParseCase cases[] = {
      {u"", {}},
      {u"0,8-0,17|2,8-2,17", {{8, 17}, {56, 65}}},
      {u"0,8-0,17|1,8-1", {{8, 17}}},              // the second entry lacks its end hour
      {u"0,8|0,9-0,10", {}},                       // the first entry lacks its end
      {u"3,8-3,9|0,8-0,9", {{8, 9}, {80, 81}}},    // sorted by start
      {u"0,9-0,12|0,9-0,10", {{9, 10}, {9, 12}}},  // then by end
      {u"0,8-0,17|", {{8, 17}}},                   // a final separator
      {u"0,8-0,17-5,5|1,1,7-1,2", {{8, 17}, {25, 26}}},  // a third part or field is ignored
      {u" 1 ,+2-1,3x", {{26, 27}}},                // converted like the C run-time
      {u"a,b-c,d", {{0, 0}}},
      {u"7,0-7,5", {{168, 173}}},                  // out of range, kept
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(ParseScheduleText(c.text), c.windows) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
  }
}

struct StateCase {
  const char* name;
  ScheduleWindows windows;
  uint32_t slot;
  uint32_t minute;
  bool inside;
  int64_t minutes;
};

TEST(ScheduleState, DecidesInsideAndTheMinutesToTheNextChange) {
  const ScheduleWindows monday = {{8, 17}};
  const ScheduleWindows weekend = {{114, 8}};  // Friday 18:00 to Monday 08:00
  const ScheduleWindows fullWeek = {{57, 57}};
  const StateCase cases[] = {
      {"Monday 10:30 in the window", monday, 10, 30, true, 390},
      {"Monday 07:15 before it", monday, 7, 15, false, 45},
      {"Monday 18:00 after it: next Monday", monday, 18, 0, false, 9480},
      {"Sunday 23:59: next Monday", monday, 6 * 24 + 23, 59, false, 8 * 60 + 1},
      {"Saturday 10:00 in a wrapping window", weekend, 130, 0, true, 2760},
      {"Monday 03:00 still in the wrapping window", weekend, 3, 0, true, 300},
      {"Monday 08:00 the wrapping window has closed", weekend, 8, 0, false, 6360},
      {"Wednesday 09:00 with start equal to end", fullWeek, 57, 0, true, 10080},
      {"Wednesday 09:30 with start equal to end", fullWeek, 57, 30, true, 10050},
      {"Tuesday 10:00 before start equal to end", fullWeek, 34, 0, false, 1380},
      {"out-of-range days are always ahead", {{168, 173}}, 0, 0, false, 10080},
      {"no windows", {}, 10, 0, false, 0},
  };
  for (const StateCase& c : cases) {
    const ScheduleState state = EvaluateWindows(c.windows, c.slot, c.minute);
    EXPECT_EQ(state.inside, c.inside) << c.name;
    EXPECT_EQ(state.minutes, c.minutes) << c.name;
  }
}

TEST(ScheduleState, LocalTimeFollowsTheClockAndTheTimeZone) {
  Os::ScopedManualClock clock(Os::ManualClock::kDefaultMonotonic, MondayAt(23, 30));
  uint32_t slot = 0;
  uint32_t minute = 0;
  LocalSlotNow(&slot, &minute);
  EXPECT_EQ(slot, 23u);
  EXPECT_EQ(minute, 30u);
  {
    // UTC+1: Tuesday 00:30 local.
    Os::ScopedTimeZone zone(Os::TimeZone{{-60, 0, 0}, Os::kTimeZoneIdUnknown});
    LocalSlotNow(&slot, &minute);
    EXPECT_EQ(slot, 24u);
    EXPECT_EQ(minute, 30u);
  }
  // Half an hour before Monday: Sunday 23:30.
  clock.SetSystemFileTime(MondayAt(0, 0) - 30ull * 60 * 10'000'000);
  LocalSlotNow(&slot, &minute);
  EXPECT_EQ(slot, 6u * 24 + 23);
  EXPECT_EQ(minute, 30u);
}

class SchedulerGuestTest : public Testing::MonitorFixture {
 protected:
  SchedulerGuestTest() : MonitorFixture(MondayAt(10, 30)) {}

  std::optional<bool> Flag() { return Store().Stored<bool>(kScopeEvery, kItemScheduleFlag); }
};

TEST_F(SchedulerGuestTest, FlagAndTimerFollowTheWindowsAcrossTheWeek) {
  Store().SetText(0, kItemSchedule, u"0,8-0,17");
  StartedGuest().OnServiceInitEnd();
  EXPECT_EQ(Flag(), false);  // inside: monitoring not held back
  EXPECT_EQ(HostStandIn().Timers().RemainingMilliseconds(kScheduleTimerKind), 23'400'000);

  Advance(23'400'000);  // Monday 17:00
  EXPECT_EQ(Flag(), true);
  EXPECT_EQ(HostStandIn().Timers().RemainingMilliseconds(kScheduleTimerKind), (8 + 168 - 17) * 60 * 60'000);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 1u);

  Advance((8 + 168 - 17) * 60 * 60'000);  // next Monday 08:00
  EXPECT_EQ(Flag(), false);

  // A changed schedule replaces the timer.
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> text{std::u16string(u"4,18-0,8")};
  EXPECT_EQ(Config().ApplyItem(0, 0, kItemSchedule, text.AsInterface()), VEXO_OK);
  EXPECT_EQ(Flag(), true);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 1u);
  EXPECT_EQ(HostStandIn().Timers().RemainingMilliseconds(kScheduleTimerKind), (114 - 8) * 60 * 60'000);
}

TEST_F(SchedulerGuestTest, EmptyScheduleWritesTrueWithoutTimer) {
  Store().SetText(0, kItemSchedule, u"");
  StartedGuest().OnServiceInitEnd();
  EXPECT_EQ(Flag(), true);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
}

TEST_F(SchedulerGuestTest, StopCancelsTheScheduleTimerWithoutThePreStopEvent) {
  Store().SetText(0, kItemSchedule, u"0,8-0,17");
  StartedGuest().OnServiceInitEnd();
  ASSERT_EQ(HostStandIn().Timers().TimerCount(), 1u);
  EXPECT_TRUE(Guest().Stop());
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
  HostStandIn().Log().Clear();
  Advance(7 * 24 * 3'600'000ull);
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
}  // namespace Vexo::Monitor

namespace Vexo::Monitor {
namespace {

TEST_F(SchedulerGuestTest, ScheduleChangesAndTimerExpiriesOnDifferentThreadsKeepOneTimer) {
  Store().SetText(0, kItemSchedule, u"0,10-0,11");
  StartedGuest().OnServiceInitEnd();
  std::thread changer([this] {
    for (int round = 0; round < 50; ++round) {
      const std::u16string text = round % 2 == 0 ? u"0,11-0,12|3,1-3,2" : u"0,10-0,11";
      Config().ApplyItem(0, 0, kItemSchedule, VexoInterfaceInPlace<CSimpleSerializable<std::u16string>>{text}.AsInterface());
    }
  });
  for (int round = 0; round < 50; ++round) Advance(30 * 60'000);
  changer.join();
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 1u);
  EXPECT_EQ(HostStandIn().Timers().ArmedCount(), 1u);
}

}  // namespace
}  // namespace Vexo::Monitor
