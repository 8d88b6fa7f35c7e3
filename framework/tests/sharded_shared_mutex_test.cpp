// The reader/writer lock of tables that many threads read at once (the IOA
// engine's process and address tables, the IOA controller's rule set, the
// controller utilities' rule and path tables, the host stand-in's services):
// writers exclude readers and each other, readers never see a half-made
// change, and no change is lost, with more threads than reader counts
// (threads then share one). Run under ThreadSanitizer too.
#include "framework/sharded_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace Vexo {
namespace {

// Two plain values that writers change together under the lock.
struct GuardedPair {
  ShardedSharedMutex lock;
  uint64_t first = 0;
  uint64_t second = 0;
};

struct Contention {
  int readers;
  int writers;
  int changesPerWriter;
};

class ShardedSharedMutexContention : public ::testing::TestWithParam<Contention> {};

TEST_P(ShardedSharedMutexContention, ReadersSeeWholeChangesAndNoChangeIsLost) {
  const Contention contention = GetParam();
  GuardedPair pair;
  std::atomic<int> writersLeft{contention.writers};
  std::atomic<uint64_t> tornReads{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int reader = 0; reader < contention.readers; ++reader) {
    threads.emplace_back([&] {
      // At least a few reads each, then as long as writers write.
      for (int round = 0; round < 50 || writersLeft.load() > 0; ++round) {
        std::shared_lock hold(pair.lock);
        if (pair.first != pair.second) tornReads.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int writer = 0; writer < contention.writers; ++writer) {
    threads.emplace_back([&] {
      for (int change = 0; change < contention.changesPerWriter; ++change) {
        std::unique_lock hold(pair.lock);
        ++pair.first;
        std::this_thread::yield();  // a reader let in now would see the pair torn
        ++pair.second;
      }
      writersLeft.fetch_sub(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const uint64_t expected = static_cast<uint64_t>(contention.writers) * contention.changesPerWriter;
  EXPECT_EQ(pair.first, expected);
  EXPECT_EQ(pair.second, expected);
  EXPECT_EQ(tornReads.load(), 0u);
  EXPECT_GE(reads.load(), 50u * contention.readers);
}

INSTANTIATE_TEST_SUITE_P(Threads, ShardedSharedMutexContention,
                         ::testing::Values(Contention{4, 2, 500},
                                           // More readers than reader counts: threads share counts.
                                           Contention{ShardedSharedMutex::kReaderSlots + 4, 2, 300},
                                           Contention{0, 4, 1000}));

// Waits a few milliseconds at most for `done`; false when it stays false.
bool BecomesTrue(const std::atomic<bool>& done) {
  for (int step = 0; step < 200 && !done.load(); ++step) std::this_thread::sleep_for(std::chrono::microseconds(20));
  return done.load();
}

TEST(ShardedSharedMutex, AWriterWaitsForTheReaderThatHoldsTheLock) {
  ShardedSharedMutex lock;
  std::atomic<bool> written{false};
  std::thread writer;
  {
    std::shared_lock reading(lock);
    writer = std::thread([&] {
      std::unique_lock hold(lock);
      written.store(true);
    });
    EXPECT_FALSE(BecomesTrue(written));
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(ShardedSharedMutex, AReaderWaitsForTheWriterThatHoldsTheLock) {
  ShardedSharedMutex lock;
  std::atomic<bool> read{false};
  std::thread reader;
  {
    std::unique_lock writing(lock);
    reader = std::thread([&] {
      std::shared_lock hold(lock);
      read.store(true);
    });
    EXPECT_FALSE(BecomesTrue(read));
  }
  reader.join();
  EXPECT_TRUE(read.load());
}

TEST(ShardedSharedMutex, ReadersHoldTheLockTogether) {
  ShardedSharedMutex lock;
  std::shared_lock first(lock);
  std::atomic<bool> read{false};
  std::thread other([&] {
    std::shared_lock hold(lock);
    read.store(true);
  });
  other.join();
  EXPECT_TRUE(read.load());
}

}  // namespace
}  // namespace Vexo
