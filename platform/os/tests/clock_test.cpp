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
      // clang-format off
      {0, -11'644'473'600},                                     // 1601-01-01
      {116'444'736'000'000'000, 0},                             // 1970-01-01
      {116'444'736'009'999'999, 0},                             // a tick before the next second
      {116'444'736'010'000'000, 1},
      {ManualClock::kDefaultFileTime, 1'704'067'200},           // 2024-01-01
      // clang-format on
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

// A worker paced by the clock, as a queue's: it waits `period` ms, then does
// a pass that takes a little real time, then waits again; `passesBeforeEnd`
// passes (0: until stopped) and the thread ends.
class PacedWorker {
 public:
  PacedWorker(uint32_t period, int passesBeforeEnd) : m_period(period), m_passesBeforeEnd(passesBeforeEnd) {
    m_thread = std::thread([this] { Run(); });
  }
  ~PacedWorker() {
    {
      std::lock_guard hold(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  int Passes() const { return m_passes.load(); }

 private:
  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (WaitFor(lock, m_wake, m_period, [this] { return m_stop; })) return;
      lock.unlock();
      std::this_thread::sleep_for(3ms);
      lock.lock();
      if (++m_passes == m_passesBeforeEnd) return;
    }
  }

  const uint32_t m_period;
  const int m_passesBeforeEnd;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::atomic<int> m_passes{0};
  std::thread m_thread;
};

// After each move the woken workers' passes are done: a move short of the
// deadline wakes none, a move onto or past it gives one pass per worker, a
// worker that ends after its pass counts as done, and a move with nobody
// due answers at once.
TEST(ClockTest, AwaitWokenWaitingSeesTheWorkTheMoveMadeDue) {
  ScopedManualClock scoped;
  ManualClock& clock = scoped.Manual();
  PacedWorker paced(1000, 0);
  PacedWorker once(1000, 1);
  PacedWorker slow(5000, 0);
  ASSERT_TRUE(clock.AwaitWaiters(3));
  struct Move {
    uint64_t ms;
    int paced, once, slow;  // passes after the move
  };
  const Move moves[] = {{999, 0, 0, 0}, {1, 1, 1, 0}, {1000, 2, 1, 0}, {3500, 3, 1, 1}, {0, 3, 1, 1}};
  for (const Move& move : moves) {
    clock.Advance(move.ms);
    ASSERT_TRUE(clock.AwaitWokenWaiting()) << move.ms;
    EXPECT_EQ(paced.Passes(), move.paced) << "after " << move.ms;
    EXPECT_EQ(once.Passes(), move.once) << "after " << move.ms;
    EXPECT_EQ(slow.Passes(), move.slow) << "after " << move.ms;
  }
}

// A thread with no deadline that a woken worker sets going (a queue handing
// work on) is waited for as well; its condition, tested under its own lock,
// tells a wait about to end from an idle one.
TEST(ClockTest, AwaitWokenWaitingFollowsWhatTheWokenThreadsSetGoing) {
  ScopedManualClock scoped;
  ManualClock& clock = scoped.Manual();
  std::mutex mutex;
  std::condition_variable handed;
  int pending = 0;
  int done = 0;
  bool stop = false;
  std::thread follower([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      WaitFor(lock, handed, kInfinite, [&] { return pending > 0 || stop; });
      if (stop) return;
      --pending;
      lock.unlock();
      std::this_thread::sleep_for(3ms);
      lock.lock();
      ++done;
    }
  });
  std::thread leader([&] {
    std::mutex own;
    std::condition_variable never;
    std::unique_lock lock(own);
    WaitFor(lock, never, 1000, [] { return false; });
    {
      std::lock_guard hold(mutex);
      ++pending;
    }
    handed.notify_all();
    WaitFor(lock, never, 1000, [] { return false; });
  });
  ASSERT_TRUE(clock.AwaitWaiters(2));
  clock.Advance(1000);
  ASSERT_TRUE(clock.AwaitWokenWaiting());
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(done, 1);
    stop = true;
  }
  handed.notify_all();
  follower.join();
  clock.Advance(1000);
  leader.join();
}

// A woken thread that blocks on something other than the clock is not done:
// the wait gives up after its limit, and forgets it, so the next wait is not
// held up by it.
TEST(ClockTest, AwaitWokenWaitingGivesUpOnAThreadThatKeepsRunning) {
  ScopedManualClock scoped;
  ManualClock& clock = scoped.Manual();
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<bool> woke{false};
  std::thread stuck([&] {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    WaitFor(lock, cv, 10, [] { return false; });
    woke = true;
    std::lock_guard through(gate);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10);
  while (!woke.load()) std::this_thread::yield();
  EXPECT_FALSE(clock.AwaitWokenWaiting(3ms));
  EXPECT_EQ(clock.WokenCount(), 0u);
  EXPECT_TRUE(clock.AwaitWokenWaiting(3ms));
  closed.unlock();
  stuck.join();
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
