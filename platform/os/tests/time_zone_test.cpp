// The machine's time zone: UTC by default, replaced for the life of a scope.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/os/time_zone.h"

namespace {

using namespace Vexo::Os;

TEST(TimeZone, UtcUntilSetAndRestoredAfterTheScope) {
  TimeZoneInformation information{1, 2, 3};
  EXPECT_EQ(GetTimeZoneInformation(&information), kTimeZoneIdUnknown);
  EXPECT_EQ(information.bias, 0);
  EXPECT_EQ(information.standardBias, 0);
  EXPECT_EQ(information.daylightBias, 0);
  {
    const ScopedTimeZone centralEurope(TimeZone{{-60, 0, -60}, kTimeZoneIdDaylight});
    EXPECT_EQ(GetTimeZoneInformation(&information), kTimeZoneIdDaylight);
    EXPECT_EQ(information.bias, -60);
    EXPECT_EQ(information.daylightBias, -60);
    EXPECT_EQ(GetTimeZoneInformation(nullptr), kTimeZoneIdDaylight);
  }
  EXPECT_EQ(GetTimeZoneInformation(&information), kTimeZoneIdUnknown);
  EXPECT_EQ(information.bias, 0);
}

// The change count a copy of the zone was taken at is even, the counter
// shows it until the next change, and every change grows it.
TEST(TimeZone, ChangeCountMovesWithEveryChange) {
  const TimeZone zone{{-60, 0, -60}, kTimeZoneIdStandard};
  const ScopedTimeZone restore(zone);
  uint64_t before = 1;
  EXPECT_EQ(CurrentTimeZone(before).information.bias, -60);
  EXPECT_EQ(before % 2, 0u);
  EXPECT_EQ(TimeZoneChangeCounter().load(), before);
  SetTimeZone(zone);  // the same zone again is still a change
  uint64_t after = 1;
  CurrentTimeZone(after);
  EXPECT_GT(after, before);
  EXPECT_EQ(after % 2, 0u);
  EXPECT_EQ(TimeZoneChangeCounter().load(), after);
}

// Reads take no lock: a reader sees each zone whole while another thread
// keeps replacing it, never the fields of one mixed with those of another.
TEST(TimeZone, ReadersSeeWholeZonesWhileItChanges) {
  const TimeZone zones[] = {{{-60, 0, -60}, kTimeZoneIdDaylight}, {{300, 15, -45}, kTimeZoneIdStandard}};
  const ScopedTimeZone restore(zones[0]);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int change = 0; change < 20000; ++change) SetTimeZone(zones[change % 2]);
    done.store(true);
  });
  size_t reads = 0;
  size_t torn = 0;
  while (!done.load() || reads == 0) {
    const TimeZone zone = CurrentTimeZone();
    bool whole = false;
    for (const TimeZone& known : zones) {
      whole = whole || (zone.information.bias == known.information.bias &&
                        zone.information.standardBias == known.information.standardBias &&
                        zone.information.daylightBias == known.information.daylightBias && zone.period == known.period);
    }
    torn += whole ? 0 : 1;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

}  // namespace
