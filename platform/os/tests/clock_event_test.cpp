#include "platform/os/clock_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/os/manual_clock.h"

namespace Vexo::Os {
namespace {

using namespace std::chrono_literals;
using ResetMode = ClockEvent::ResetMode;

// Waits until ready() holds, first by yielding, then in 1 ms steps; false
// when it still does not hold after about ten seconds. A guard against
// hanging, not a measure of speed.
template <typename Ready>
bool SpinUntil(Ready ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) {
      return true;
    }
    std::this_thread::yield();
  }
  for (int i = 0; i < 10000; ++i) {
    if (ready()) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

TEST(ClockEventTest, ManualResetReleasesEveryWaiterAndStaysSet) {
  ScopedManualClock clock;
  ClockEvent event(ResetMode::Manual);
  std::atomic<int> signaled{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait(kInfinite) == WaitResult::Signaled) {
        signaled.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(clock.AwaitWaiters(3));
  event.Set();
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(signaled.load(), 3);
  EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
  EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
  event.Reset();
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
}

TEST(ClockEventTest, AutoResetReleasesOneWaiterPerSet) {
  ScopedManualClock clock;
  ClockEvent event(ResetMode::Auto);
  constexpr int kWaiters = 3;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait(kInfinite) == WaitResult::Signaled) {
        released.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(clock.AwaitWaiters(kWaiters));
  for (int set = 1; set <= kWaiters; ++set) {
    event.Set();
    EXPECT_TRUE(SpinUntil([&] { return released.load() >= set; }));
    std::this_thread::sleep_for(2ms);  // room for a second, wrong release
    EXPECT_EQ(released.load(), set);
  }
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  // The last release reset the event; one made set is taken by one wait.
  EXPECT_EQ(event.Wait(0), WaitResult::Timeout);
  ClockEvent startsSet(ResetMode::Auto, true);
  EXPECT_EQ(startsSet.Wait(0), WaitResult::Signaled);
  EXPECT_EQ(startsSet.Wait(0), WaitResult::Timeout);
}

// Three waits with different time-outs end one by one as the clock passes
// their deadlines; the last is released by Set instead.
TEST(ClockEventTest, TimeOutsFollowTheClock) {
  ScopedManualClock clock;
  ClockEvent event(ResetMode::Manual);
  const uint32_t timeouts[] = {180'000, 240'000, 3'600'000};
  std::atomic<WaitResult> results[3];
  std::atomic<bool> done[3] = {false, false, false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      results[i] = event.Wait(timeouts[i]);
      done[i] = true;
    });
  }
  EXPECT_TRUE(clock.AwaitWaiters(3));

  clock.Advance(179'999);
  std::this_thread::sleep_for(2 * ManualClock::kRecheckInterval);
  EXPECT_FALSE(done[0].load());

  clock.Advance(1);
  waiters[0].join();
  EXPECT_EQ(results[0].load(), WaitResult::Timeout);
  EXPECT_FALSE(done[1].load());

  clock.Advance(60'000);
  waiters[1].join();
  EXPECT_EQ(results[1].load(), WaitResult::Timeout);
  EXPECT_FALSE(done[2].load());

  event.Set();
  waiters[2].join();
  EXPECT_EQ(results[2].load(), WaitResult::Signaled);
}

TEST(ClockEventTest, RealClockTimeOut) {
  ClockEvent event(ResetMode::Manual);
  EXPECT_EQ(event.Wait(2), WaitResult::Timeout);
  event.Set();
  EXPECT_EQ(event.Wait(kInfinite), WaitResult::Signaled);
}

}  // namespace
}  // namespace Vexo::Os
