#include "platform/os/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/os/manual_clock.h"

namespace Vexo::Os {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDay = 24 * 60 * 60 * 1000;

TEST(ClockTest, RealClockIsMonotonicAndKeepsWallTime) {
  ASSERT_EQ(&CurrentClock(), &CurrentClock());
  uint64_t previous = MonotonicMilliseconds();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = MonotonicMilliseconds();
    EXPECT_GE(now, previous);
    previous = now;
  }
  // Same epoch and units as the C library's time(), within a second or two.
  const int64_t ours = SystemUnixTime();
  const auto theirs = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(ours > theirs ? ours - theirs : theirs - ours, 2);
}

TEST(ClockTest, FileTimesConvertToUnixTime) {
  struct Case {
    uint64_t fileTime;
    int64_t unixTime;
  };
  const Case cases[] = {
      {0, -11'644'473'600},                                     // 1601-01-01
      {116'444'736'000'000'000, 0},                             // 1970-01-01
      {116'444'736'009'999'999, 0},                             // a tick before the next second
      {116'444'736'010'000'000, 1},
      {ManualClock::kDefaultFileTime, 1'704'067'200},           // 2024-01-01
  };
  ScopedManualClock clock;
  for (const Case& c : cases) {
    clock.SetSystemFileTime(c.fileTime);
    EXPECT_EQ(SystemFileTime(), c.fileTime);
    EXPECT_EQ(SystemUnixTime(), c.unixTime) << c.fileTime;
  }
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ScopedManualClock clock(5000);
  const uint64_t fileTime = SystemFileTime();
  EXPECT_EQ(MonotonicMilliseconds(), 5000u);

  clock.Advance(1500);
  EXPECT_EQ(MonotonicMilliseconds(), 6500u);
  EXPECT_EQ(SystemFileTime(), fileTime + 1500 * kFileTimeUnitsPerMillisecond);

  // A date change moves the wall clock only.
  clock.SetSystemFileTime(fileTime - kDay * kFileTimeUnitsPerMillisecond);
  EXPECT_EQ(MonotonicMilliseconds(), 6500u);
  EXPECT_EQ(SystemFileTime(), fileTime - kDay * kFileTimeUnitsPerMillisecond);
}

TEST(ClockTest, ScopedClocksPutBackWhatWasInstalled) {
  Clock* const real = &CurrentClock();
  {
    ScopedManualClock outer(100);
    EXPECT_EQ(&CurrentClock(), &outer.Manual());
    {
      ScopedManualClock inner(200);
      EXPECT_EQ(MonotonicMilliseconds(), 200u);
    }
    EXPECT_EQ(MonotonicMilliseconds(), 100u);
  }
  EXPECT_EQ(&CurrentClock(), real);
}

// A wait of 180 s under the manual clock: still waiting a millisecond before
// its deadline, over once the clock reaches it.
TEST(ClockTest, WaitForTimesOutWhenTheClockReachesTheDeadline) {
  ScopedManualClock clock;
  const uint64_t start = MonotonicMilliseconds();
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> finished{false};
  bool answer = true;
  uint64_t endedAt = 0;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    answer = WaitFor(lock, cv, 180'000, [] { return false; });
    endedAt = MonotonicMilliseconds();
    finished = true;
  });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(179'999);
  std::this_thread::sleep_for(2 * ManualClock::kRecheckInterval);
  EXPECT_FALSE(finished.load());
  clock.Advance(1);
  waiter.join();
  EXPECT_FALSE(answer);
  EXPECT_EQ(endedAt, start + 180'000);
}

TEST(ClockTest, WaitForEndsWhenReadyWhateverTheClock) {
  ScopedManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  bool answer = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    answer = WaitFor(lock, cv, kInfinite, [&] { return ready; });
  });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(30 * kDay);  // no time-out: an infinite wait outlives any advance
  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(answer);

  // A zero time-out only tests the condition.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(WaitFor(lock, cv, 0, [&] { return ready; }));
  EXPECT_FALSE(WaitFor(lock, cv, 0, [] { return false; }));
}

TEST(ClockTest, SleepFollowsTheManualClock) {
  ScopedManualClock clock;
  const uint64_t start = MonotonicMilliseconds();
  std::atomic<bool> awake{false};
  uint64_t wokeAt = 0;
  std::thread sleeper([&] {
    Sleep(kDay);
    wokeAt = MonotonicMilliseconds();
    awake = true;
  });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kDay - 1);
  std::this_thread::sleep_for(2 * ManualClock::kRecheckInterval);
  EXPECT_FALSE(awake.load());
  clock.Advance(1);
  sleeper.join();
  EXPECT_EQ(wokeAt, start + kDay);
}

TEST(ClockTest, RealWaitsEndOnTheirOwn) {
  const uint64_t start = MonotonicMilliseconds();
  Sleep(3);
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(WaitFor(lock, cv, 3, [] { return false; }));
  EXPECT_GE(MonotonicMilliseconds(), start + 6);
}

}  // namespace
}  // namespace Vexo::Os
