// The lock of short sections many threads enter at once: no two holders,
// no lost wake-up (more threads than cores, so that waiters sleep), and a
// thread that waits past its spinning is woken by the release. Run under
// ThreadSanitizer too.
#include "framework/spin_then_wait_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Vexo {
namespace {

struct Crowd {
  int threads;
  int entriesPerThread;
};

class SpinThenWaitMutexCrowd : public ::testing::TestWithParam<Crowd> {};

TEST_P(SpinThenWaitMutexCrowd, OneHolderAtATimeAndEveryEntryCounted) {
  const Crowd crowd = GetParam();
  SpinThenWaitMutex lock;
  uint64_t entries = 0;  // plain: only holders touch it
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < crowd.threads; ++thread) {
    threads.emplace_back([&] {
      for (int entry = 0; entry < crowd.entriesPerThread; ++entry) {
        std::lock_guard hold(lock);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++entries;
        if (entry % 64 == 0) std::this_thread::yield();  // a long section now and then: waiters sleep
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(entries, static_cast<uint64_t>(crowd.threads) * static_cast<uint64_t>(crowd.entriesPerThread));
  EXPECT_EQ(overlaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, SpinThenWaitMutexCrowd,
                         ::testing::Values(Crowd{2, 20000}, Crowd{8, 5000},
                                           // Far more threads than cores: most waiters sleep.
                                           Crowd{32, 1000}));

TEST(SpinThenWaitMutex, AWaiterThatSleptIsWokenByTheRelease) {
  SpinThenWaitMutex lock;
  std::atomic<bool> taken{false};
  std::thread waiter;
  {
    std::lock_guard hold(lock);
    EXPECT_FALSE(lock.try_lock());
    waiter = std::thread([&] {
      std::lock_guard waiting(lock);
      taken.store(true);
    });
    // Long past its spinning: it sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(taken.load());
  }
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace Vexo
