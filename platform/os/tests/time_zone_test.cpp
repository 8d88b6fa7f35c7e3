// The machine's time zone: UTC by default, replaced for the life of a scope.
#include <gtest/gtest.h>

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

}  // namespace
