// Events: manual and automatic reset, time-outs on the manual clock, and
// handles that name no event.
#include "platform/maker/kvlalloc/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/os/manual_clock.h"

namespace {

TEST(EventTest, AutomaticEventReleasesOneWaitPerSet) {
  // Arguments 0 and 0 give an event that resets itself after each released wait and starts unset,
  // as the waits below show; a wait time of 0 answers at once.
  const uint32_t event = PCreateEvent(nullptr, 0, 0, nullptr);
  ASSERT_NE(event, kNoEventHandle);
  EXPECT_EQ(PWaitEvent(event, 0), kEventWaitTimeout);
  EXPECT_TRUE(PSetEvent(event));
  EXPECT_EQ(PWaitEvent(event, 0), kEventWaitSignaled);
  EXPECT_EQ(PWaitEvent(event, 0), kEventWaitTimeout);  // the wait reset it
  EXPECT_TRUE(PCloseHandle(event));
}

TEST(EventTest, ManualEventStaysSetUntilReset) {
  // Arguments 1 and 1 give a manual-reset event that starts set.
  const uint32_t event = PCreateEvent(nullptr, 1, 1, nullptr);
  ASSERT_NE(event, kNoEventHandle);
  EXPECT_EQ(PWaitEvent(event, 0), kEventWaitSignaled);
  EXPECT_EQ(PWaitEvent(event, 0), kEventWaitSignaled);
  EXPECT_TRUE(PResetEvent(event));
  EXPECT_EQ(PWaitEvent(event, 0), kEventWaitTimeout);
  EXPECT_TRUE(PCloseHandle(event));
}

TEST(EventTest, WaitEndsWhenTheClockPassesItsTimeout) {
  // While this clock is installed, time-outs pass only when the test advances it.
  Vexo::Os::ScopedManualClock clock;
  const uint32_t event = PCreateEvent(nullptr, 0, 0, nullptr);
  std::atomic<uint32_t> answer{kEventWaitFailed};
  std::thread waiter([&] { answer = PWaitEvent(event, 180'000); });
  // The test waits until the waiter is blocked, so the clock is not advanced before the wait has
  // begun.
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  // This brings the clock to 179,999 ms, one short of the time-out; the next step brings it to
  // exactly 180,000.
  clock.Manual().Advance(179'999);
  clock.Manual().Advance(1);
  waiter.join();
  EXPECT_EQ(answer.load(), kEventWaitTimeout);

  // An infinite wait can only end through PSetEvent.
  std::thread signalled([&] { answer = PWaitEvent(event, kEventWaitInfinite); });
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  EXPECT_TRUE(PSetEvent(event));
  signalled.join();
  EXPECT_EQ(answer.load(), kEventWaitSignaled);
  EXPECT_TRUE(PCloseHandle(event));
}

TEST(EventTest, HandlesThatNameNoEventAreRefused) {
  const uint32_t event = PCreateEvent(nullptr, 0, 0, nullptr);
  ASSERT_TRUE(PCloseHandle(event));
  // After a close, the handle names no event, so a second close fails.
  EXPECT_FALSE(PCloseHandle(event));
  EXPECT_FALSE(PSetEvent(event));
  EXPECT_FALSE(PResetEvent(event));
  EXPECT_EQ(PWaitEvent(event, 0), kEventWaitFailed);
  EXPECT_FALSE(PSetEvent(kNoEventHandle));

  // Named events are not supported.
  EXPECT_EQ(PCreateEvent(nullptr, 0, 0, u"Global\\Name"), kNoEventHandle);
}

}  // namespace
