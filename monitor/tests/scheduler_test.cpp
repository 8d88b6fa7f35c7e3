/*
 * Tests schedule texts of the form "day,hour-day,hour" separated by "|", where a slot is
 * day*24+hour within a 168-slot week starting Monday 00:00. ParseScheduleText turns a text into
 * sorted windows, EvaluateWindows decides from a slot and minute whether the time is inside a
 * window and how many minutes remain until the next change, and LocalSlotNow derives the slot from
 * the manual clock and time zone. The guest tests start at a fixed Monday time, then advance the
 * clock or apply new schedule texts. After each step they check the schedule flag item (false
 * while inside, true while outside) and the remaining time of the single schedule timer.
 */
#include "monitor/scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "monitor/tests/monitor_fixture.h"
#include "platform/os/time_zone.h"

namespace Vexo::Monitor {
namespace {

using Testing::MondayAt;

// A schedule text and the windows it must parse to, as {start slot, end slot} pairs.
struct ParseCase {
  const char16_t* text;
  ScheduleWindows windows;
};

// For example, "2,8-2,17" gives 2*24+8 = 56 and 2*24+17 = 65. Parsing stops at the first
// incomplete entry, drops what follows, and keeps out-of-range days.
TEST(ScheduleText, ParsesEntriesUntilTheFirstIncompleteOneAndSorts) {
  const ParseCase cases[] = {
      // clang-format off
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
      // clang-format on
  };
  for (const ParseCase& c : cases) {
    // The message narrows the char16_t text to char, which is enough for these ASCII cases.
    EXPECT_EQ(ParseScheduleText(c.text), c.windows)
        << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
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

// For example, window {8, 17} at Monday 10:30 is inside, with 6 h 30 = 390 minutes left. At Monday
// 18:00 the next change is next Monday 08:00: (168 - 18 + 8) * 60 = 9480. With no windows the
// result is outside with 0 minutes.
TEST(ScheduleState, DecidesInsideAndTheMinutesToTheNextChange) {
  const ScheduleWindows monday = {{8, 17}};
  const ScheduleWindows weekend = {{114, 8}};  // Friday 18:00 to Monday 08:00
  const ScheduleWindows fullWeek = {{57, 57}};
  // A window whose start equals its end covers the whole week from its start, giving 10080 minutes
  // at 57:00. A slot below the start, such as Tuesday 34, is outside: (57 - 34) * 60 = 1380.
  const StateCase cases[] = {
      {"Monday 10:30 in the window", monday, 10, 30, true, 390},
      {"Monday 07:15 before it", monday, 7, 15, false, 45},
      {"Monday 18:00 after it: next Monday", monday, 18, 0, false, 9480},
      {"Sunday 23:59: next Monday", monday, 6 * 24 + 23, 59, false, 8 * 60 + 1},
      {"Saturday 10:00 in a wrapping window", weekend, 130, 0, true, 2760},
      {"Monday 03:00: the wrapping window is ahead", weekend, 3, 0, false, 6660},
      {"Monday 07:59: the wrapping window is ahead", weekend, 7, 59, false, (114 - 7) * 60 - 59},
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

// Texts and local times of the documented cases, and windows that wrap the
// week with days beyond Sunday: a slot below a window's start is outside.
TEST(ScheduleState, TextsDecideAtTheirLocalTimes) {
  struct TextCase {
    const char* name;
    const char16_t* text;
    uint32_t slot;
    uint32_t minute;
    bool inside;
    int64_t minutes;
  };
  constexpr uint32_t kMonday = 0;
  constexpr uint32_t kWednesday = 2 * 24;
  constexpr uint32_t kSaturday = 5 * 24;
  constexpr uint32_t kSunday = 6 * 24;
  // "4,18-0,8" parses to {114, 8}, so Saturday 10:00 (slot 130) is inside with (168 - 130 + 8) *
  // 60 = 2760 minutes left. Out-of-range windows such as "7,5-7,0" = {173, 168} are never inside
  // and count toward their start: 173 * 60 from Monday 00:00.
  const TextCase cases[] = {
      {"Monday 10:30 inside", u"0,8-0,17", kMonday + 10, 30, true, 390},
      {"Monday 07:15 before the window", u"0,8-0,17", kMonday + 7, 15, false, 45},
      {"Monday 18:00 after the window", u"0,8-0,17", kMonday + 18, 0, false, 9480},
      {"Saturday 10:00 in the weekend", u"4,18-0,8", kSaturday + 10, 0, true, 2760},
      {"Monday 03:00 the weekend is ahead", u"4,18-0,8", kMonday + 3, 0, false, 6660},
      {"Wednesday 09:00 start equal to end", u"2,9-2,9", kWednesday + 9, 0, true, 10080},
      {"Wednesday 09:20 start equal to end", u"2,9-2,9", kWednesday + 9, 20, true, 10060},
      {"Sunday 23:00 start equal to end", u"2,9-2,9", kSunday + 23, 0, true, (57 + 168 - 167) * 60},
      {"Wednesday 08:00 before start equal to end", u"2,9-2,9", kWednesday + 8, 0, false, 60},
      {"Monday 09:00 only the first entry parsed", u"0,8-0,17|1,8-1", kMonday + 9, 0, true, 480},
      {"Tuesday 09:00 only the first entry parsed", u"0,8-0,17|1,8-1", 24 + 9, 0, false, (8 + 168 - 33) * 60},
      {"Monday 08:30 windows given out of order", u"3,8-3,9|0,8-0,9", kMonday + 8, 30, true, 30},
      {"Monday 10:00 windows given out of order", u"3,8-3,9|0,8-0,9", kMonday + 10, 0, false, (80 - 10) * 60},
      {"out of range 7,0-7,5 is ahead", u"7,0-7,5", kWednesday + 12, 0, false, (168 - 60) * 60},
      {"wrapping out of range 7,5-7,0 at Monday 00:00", u"7,5-7,0", kMonday, 0, false, 173 * 60},
      {"wrapping out of range 7,5-7,0 at Sunday 23:59", u"7,5-7,0", kSunday + 23, 59, false, (173 - 167) * 60 - 59},
      {"wrapping out of range 8,0-7,0 at Monday 00:00", u"8,0-7,0", kMonday, 0, false, 192 * 60},
      {"wrapping out of range 8,0-7,0 at Thursday 12:00", u"8,0-7,0", 3 * 24 + 12, 0, false, (192 - 84) * 60},
      {"out of range behind a window that has ended", u"0,8-0,17|7,5-7,0", kMonday + 18, 0, false, (173 - 18) * 60},
      {"out of range behind a window ahead", u"0,8-0,17|7,5-7,0", kMonday + 3, 0, false, 5 * 60},
  };
  // The nearest change wins across windows: at Monday 18:00 with "0,8-0,17|7,5-7,0", slot 173
  // comes (173 - 18) * 60 = 9300 minutes ahead, before next Monday 08:00 at 9480.
  for (const TextCase& c : cases) {
    const ScheduleState state = EvaluateWindows(ParseScheduleText(c.text), c.slot, c.minute);
    EXPECT_EQ(state.inside, c.inside) << c.name;
    EXPECT_EQ(state.minutes, c.minutes) << c.name;
  }
}

TEST(ScheduleState, LocalTimeFollowsTheClockAndTheTimeZone) {
  Os::ScopedManualClock clock(Os::ManualClock::kDefaultMonotonic, MondayAt(23, 30));
  uint32_t slot = 0;
  uint32_t minute = 0;
  // UTC Monday 23:30 with no zone offset gives slot 23, minute 30.
  LocalSlotNow(&slot, &minute);
  EXPECT_EQ(slot, 23u);
  EXPECT_EQ(minute, 30u);
  {
    // UTC+1: Tuesday 00:30 local.
    Os::ScopedTimeZone zone(Os::TimeZone{{-60, 0, 0}, Os::kTimeZoneIdUnknown});
    LocalSlotNow(&slot, &minute);
    // The -60 bias moves the local time one hour later, into Tuesday, which is slot 24.
    EXPECT_EQ(slot, 24u);
    EXPECT_EQ(minute, 30u);
  }
  // Half an hour before Monday: Sunday 23:30.
  clock.SetSystemFileTime(MondayAt(0, 0) - 30ull * 60 * 10'000'000);
  LocalSlotNow(&slot, &minute);
  // A time before Monday wraps into the same week's Sunday, 6 * 24 + 23 = 167, rather than going
  // negative.
  EXPECT_EQ(slot, 6u * 24 + 23);
  EXPECT_EQ(minute, 30u);
}

class SchedulerGuestTest : public Testing::MonitorFixture {
 protected:
  // The guest's clock starts at Monday 10:30.
  SchedulerGuestTest() : MonitorFixture(MondayAt(10, 30)) {}

  std::optional<bool> Flag() { return Store().Stored<bool>(kScopeEvery, kItemScheduleFlag); }
};

TEST_F(SchedulerGuestTest, FlagAndTimerFollowTheWindowsAcrossTheWeek) {
  Store().SetText(0, kItemSchedule, u"0,8-0,17");
  StartedGuest().OnServiceInitEnd();
  EXPECT_EQ(Flag(), false);  // inside: monitoring not held back
  // Inside "0,8-0,17" at 10:30, the timer fires at 17:00: 390 minutes, or 23,400,000 ms.
  EXPECT_EQ(HostStandIn().Timers().RemainingMilliseconds(kScheduleTimerKind), 23'400'000);

  Advance(23'400'000);  // Monday 17:00
  EXPECT_EQ(Flag(), true);
  // At 17:00 the window has closed, and the next change is next Monday 08:00, 159 hours on. Only
  // one timer exists after re-arming.
  EXPECT_EQ(HostStandIn().Timers().RemainingMilliseconds(kScheduleTimerKind), (8 + 168 - 17) * 60 * 60'000);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 1u);

  Advance((8 + 168 - 17) * 60 * 60'000);  // next Monday 08:00
  EXPECT_EQ(Flag(), false);

  // A changed schedule replaces the timer.
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> text{std::u16string(u"4,18-0,8")};
  EXPECT_EQ(Config().ApplyItem(0, 0, kItemSchedule, text.AsInterface()), VEXO_OK);
  // At Monday 08:00 the new window {114, 8} has just closed, so the flag is true, the timer is
  // replaced rather than added, and it fires at Friday 18:00: (114 - 8) hours.
  EXPECT_EQ(Flag(), true);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 1u);
  EXPECT_EQ(HostStandIn().Timers().RemainingMilliseconds(kScheduleTimerKind), (114 - 8) * 60 * 60'000);
}

// Monday 03:00: a window that wraps the week is ahead until its start, and
// one beyond the week's last slot is always ahead.
class EarlyMondaySchedulerTest : public Testing::MonitorFixture {
 protected:
  EarlyMondaySchedulerTest() : MonitorFixture(MondayAt(3, 0)) {}
};

TEST_F(EarlyMondaySchedulerTest, WrappingWindowsAreAheadBeforeTheirStart) {
  // At Monday 03:00 each text is outside. The timer runs to the window's start: (114 - 3) * 60 =
  // 6660, (173 - 3) * 60, (192 - 3) * 60.
  const struct {
    const char16_t* text;
    int64_t timerMinutes;
  } cases[] = {{u"4,18-0,8", 6660}, {u"7,5-7,0", (173 - 3) * 60}, {u"8,0-7,0", (192 - 3) * 60}};
  StartedGuest().OnServiceInitEnd();
  for (const auto& c : cases) {
    VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> text{std::u16string(c.text)};
    EXPECT_EQ(Config().ApplyItem(0, 0, kItemSchedule, text.AsInterface()), VEXO_OK);
    EXPECT_EQ(Store().Stored<bool>(kScopeEvery, kItemScheduleFlag), true);  // outside: monitoring held back
    EXPECT_EQ(HostStandIn().Timers().RemainingMilliseconds(kScheduleTimerKind), c.timerMinutes * 60'000);
  }
}

// An empty text holds monitoring back permanently: the flag is true and no timer is armed.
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
  // Stopping cancels the schedule timer. Advancing a full week afterwards then produces no store
  // writes, not even a final flag write.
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

// Schedule changes on a second thread race with timer expiries on the test thread, 50 rounds each.
// The two texts alternate so that each change moves the next expiry.
TEST_F(SchedulerGuestTest, ScheduleChangesAndTimerExpiriesOnDifferentThreadsKeepOneTimer) {
  Store().SetText(0, kItemSchedule, u"0,10-0,11");
  StartedGuest().OnServiceInitEnd();
  std::thread changer([this] {
    for (int round = 0; round < 50; ++round) {
      const std::u16string text = round % 2 == 0 ? u"0,11-0,12|3,1-3,2" : u"0,10-0,11";
      Config().ApplyItem(0, 0, kItemSchedule,
                         VexoInterfaceInPlace<CSimpleSerializable<std::u16string>>{text}.AsInterface());
    }
  });
  for (int round = 0; round < 50; ++round) Advance(30 * 60'000);
  changer.join();
  // However the calls interleave, exactly one schedule timer must exist and be armed at the end.
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 1u);
  EXPECT_EQ(HostStandIn().Timers().ArmedCount(), 1u);
}

}  // namespace
}  // namespace Vexo::Monitor
