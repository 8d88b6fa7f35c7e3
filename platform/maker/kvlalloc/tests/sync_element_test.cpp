#include "platform/maker/kvlalloc/sync_element.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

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

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    thread.join();
  }
}

TEST(SyncElementTest, SharedHoldersAreInsideTogether) {
  constexpr int kReaders = 4;
  CSyncElement element;
  std::atomic<int> inside{0};
  std::atomic<int> sawEveryone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      SharedLock hold(element);
      inside.fetch_add(1);
      if (SpinUntil([&] { return inside.load() == kReaders; })) {
        sawEveryone.fetch_add(1);
      }
    });
  }
  JoinAll(threads);
  EXPECT_EQ(sawEveryone.load(), kReaders);
}

// Writers, readers and upgraders hammer one element. Writers change two plain
// fields one after the other; a reader that sees them differ, or anybody
// inside together with a writer, means the element let two sides in. Under
// ThreadSanitizer the plain fields also expose any missing ordering.
TEST(SyncElementTest, WritersExcludeEveryoneUnderContention) {
  constexpr int kRounds = 1500;
  constexpr int kWriters = 2;
  constexpr int kUpgraders = 2;
  constexpr int kReaders = 3;
  CSyncElement element;
  int64_t first = 0;
  int64_t second = 0;
  std::atomic<int> writersInside{0};
  std::atomic<int> readersInside{0};
  std::atomic<bool> violated{false};

  auto enterAsWriter = [&] {
    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) {
      violated = true;
    }
  };
  auto enterAsReader = [&] {
    readersInside.fetch_add(1);
    if (writersInside.load() != 0 || first != second) {
      violated = true;
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ExclusiveLock hold(element);
        enterAsWriter();
        ++first;
        std::this_thread::yield();
        ++second;
        writersInside.fetch_sub(1);
      }
    });
  }
  for (int i = 0; i < kUpgraders; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        SharedLock hold(element);
        enterAsReader();
        readersInside.fetch_sub(1);
        hold.Upgrade();
        enterAsWriter();
        ++first;
        ++second;
        writersInside.fetch_sub(1);
        hold.Downgrade();
        enterAsReader();
        readersInside.fetch_sub(1);
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        SharedLock hold(element);
        enterAsReader();
        std::this_thread::yield();
        readersInside.fetch_sub(1);
      }
    });
  }
  JoinAll(threads);
  EXPECT_FALSE(violated.load());
  EXPECT_EQ(first, int64_t{kRounds} * (kWriters + kUpgraders));
  EXPECT_EQ(second, first);
}

TEST(SyncElementTest, ExclusiveOwnerTakesItSharedAgainWithoutBlocking) {
  CSyncElement element;
  std::atomic<bool> writerInside{false};
  element.LockExclusive();

  // A queued writer must not hold up the owner's own shared takes.
  std::thread writer([&] {
    ExclusiveLock hold(element);
    writerInside = true;
  });
  EXPECT_TRUE(SpinUntil([&] { return element.PendingWriters() == 1; }));
  element.LockShared();
  element.LockShared();
  element.UnlockShared();

  // Released exclusively first, the remaining nested hold is an ordinary
  // shared hold and still keeps the writer out.
  element.UnlockExclusive();
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(writerInside.load());
  element.UnlockShared();
  writer.join();
  EXPECT_TRUE(writerInside.load());
}

// Shared holds taken and released while nobody else is about bypass the
// mutex; a writer that comes later still counts them and is let in by the
// last release, and the owner's nested hold left after its exclusive hold
// still counts when it is released alone.
TEST(SyncElementTest, HoldsTakenWhileUncontendedStillKeepWritersOut) {
  CSyncElement element;
  std::atomic<bool> writerInside{false};
  element.LockShared();
  element.LockShared();
  std::thread writer([&] {
    ExclusiveLock hold(element);
    writerInside = true;
  });
  EXPECT_TRUE(SpinUntil([&] { return element.PendingWriters() == 1; }));
  element.UnlockShared();
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(writerInside.load());
  element.UnlockShared();
  writer.join();
  EXPECT_TRUE(writerInside.load());

  element.LockExclusive();
  element.LockShared();
  element.UnlockExclusive();
  element.UnlockShared();   // nobody waits: the last hold goes without the mutex
  element.LockExclusive();  // would wait forever if the hold were not counted off
  element.UnlockExclusive();
  { SharedLock again(element); }
  EXPECT_EQ(element.PendingWriters(), 0u);
}

TEST(SyncElementTest, LoneUpgradeIsAtomicAndGoesBeforeQueuedWriters) {
  CSyncElement element;
  int value = 1;
  std::thread writer;
  {
    SharedLock hold(element);
    const int seen = value;
    writer = std::thread([&] {
      ExclusiveLock writerHold(element);
      value *= 10;
    });
    EXPECT_TRUE(SpinUntil([&] { return element.PendingWriters() == 1; }));

    EXPECT_TRUE(hold.Upgrade());
    EXPECT_EQ(value, seen);
    value = 7;

    // Back to shared without letting the queued writer in.
    hold.Downgrade();
    EXPECT_EQ(value, 7);
  }
  writer.join();
  EXPECT_EQ(value, 70);
}

TEST(SyncElementTest, DowngradedHoldAdmitsOtherReaders) {
  CSyncElement element;
  std::atomic<bool> readerInside{false};
  element.LockExclusive();
  element.DowngradeToShared();
  std::thread reader([&] {
    SharedLock hold(element);
    readerInside = true;
  });
  EXPECT_TRUE(SpinUntil([&] { return readerInside.load(); }));
  element.UnlockShared();
  reader.join();

  // Nothing is left held: a writer gets in at once.
  element.LockExclusive();
  element.UnlockExclusive();
}

// All upgraders hold the element shared before any of them upgrades. Each
// round exactly one upgrade is atomic; the others give way, run after it and
// see its write, which is why callers re-check after a false answer.
TEST(SyncElementTest, SimultaneousUpgradersAllGetThrough) {
  for (const int upgraders : {2, 3}) {
    constexpr int kRounds = 300;
    CSyncElement element;
    int value = 0;
    std::barrier allHoldShared(upgraders);
    std::atomic<int> atomicUpgrades{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < upgraders; ++i) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          {
            SharedLock hold(element);
            allHoldShared.arrive_and_wait();
            const int seen = value;
            const bool atomic = hold.Upgrade();
            if (atomic) {
              atomicUpgrades.fetch_add(1);
            }
            if (atomic != (value == seen)) {
              wrong = true;
            }
            ++value;
          }
          allHoldShared.arrive_and_wait();  // everybody is out before the next round
        }
      });
    }
    JoinAll(threads);
    EXPECT_FALSE(wrong.load()) << upgraders << " upgraders";
    EXPECT_EQ(atomicUpgrades.load(), kRounds) << upgraders << " upgraders";
    EXPECT_EQ(value, kRounds * upgraders) << upgraders << " upgraders";
  }
}

// A reader that arrives while a writer waits queues behind the writer.
TEST(SyncElementTest, NewReadersWaitBehindAQueuedWriter) {
  CSyncElement element;
  std::vector<char> order;  // written under the element
  std::atomic<bool> lateReaderStarted{false};
  element.LockShared();
  std::thread writer([&] {
    ExclusiveLock hold(element);
    order.push_back('W');
  });
  EXPECT_TRUE(SpinUntil([&] { return element.PendingWriters() == 1; }));
  std::thread lateReader([&] {
    lateReaderStarted = true;
    SharedLock hold(element);
    order.push_back('R');
  });
  EXPECT_TRUE(SpinUntil([&] { return lateReaderStarted.load(); }));
  std::this_thread::sleep_for(2ms);  // lets the late reader reach the element
  element.UnlockShared();
  writer.join();
  lateReader.join();
  EXPECT_EQ(order, (std::vector<char>{'W', 'R'}));
}

// A reader that comes while an upgrade waits for the other shared holder
// waits behind the upgrade without counting as a holder: the upgrade goes
// through as soon as the other holder leaves, then the reader gets in.
TEST(SyncElementTest, LateReaderDoesNotHoldUpAPendingUpgrade) {
  CSyncElement element;
  std::vector<char> order;  // written under the element
  std::atomic<bool> lateReaderStarted{false};
  element.LockShared();  // the other holder
  std::thread upgrader([&] {
    SharedLock hold(element);
    EXPECT_TRUE(hold.Upgrade());
    order.push_back('U');
  });
  EXPECT_TRUE(SpinUntil([&] { return element.PendingWriters() == 1; }));
  std::thread lateReader([&] {
    lateReaderStarted = true;
    SharedLock hold(element);
    order.push_back('R');
  });
  EXPECT_TRUE(SpinUntil([&] { return lateReaderStarted.load(); }));
  std::this_thread::sleep_for(2ms);  // lets the late reader reach the element
  element.UnlockShared();
  upgrader.join();
  lateReader.join();
  EXPECT_EQ(order, (std::vector<char>{'U', 'R'}));
  // Nothing is left held.
  element.LockExclusive();
  element.UnlockExclusive();
}

// Readers keep the element busy with overlapping shared holds; the writer
// still gets all its turns while each reader makes a bounded number of passes.
TEST(SyncElementTest, StreamOfReadersDoesNotStarveAWriter) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 50;
  constexpr int kMaxPasses = 200000;
  CSyncElement element;
  int writes = 0;
  std::atomic<bool> writerDone{false};
  std::atomic<bool> starved{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      int passes = 0;
      while (!writerDone.load() && passes < kMaxPasses) {
        SharedLock hold(element);
        ++passes;
        std::this_thread::yield();
      }
      if (!writerDone.load()) {
        starved = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      ExclusiveLock hold(element);
      ++writes;
    }
    writerDone = true;
  });
  JoinAll(threads);
  EXPECT_FALSE(starved.load());
  EXPECT_EQ(writes, kWrites);
}

}  // namespace
