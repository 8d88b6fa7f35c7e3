// The in-flight call gate on the manual clock: the bounded close of a stop
// that a call never leaves, the gate closing itself when that call leaves
// at last, and the unbounded close after it; many threads entering and
// leaving while the gate closes (run under ThreadSanitizer too).
#include "framework/in_flight_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/os/manual_clock.h"

namespace Vexo {
namespace {

// Runs `close` on a thread of its own and moves the clock in steps of
// `stepMs` until it returns; answers the milliseconds moved.
template <class Close>
uint64_t ClockMovedUntilReturned(Os::ScopedManualClock& clock, uint64_t stepMs, Close close) {
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    close();
    returned.store(true);
  });
  uint64_t moved = 0;
  while (!returned.load() && moved < 60'000) {
    if (!clock.Manual().AwaitWaiters(1, std::chrono::milliseconds(200))) continue;
    clock.Advance(stepMs);
    moved += stepMs;
    clock.Manual().AwaitWokenWaiting(std::chrono::milliseconds(200));
  }
  closer.join();
  return moved;
}

TEST(InFlightGateTest, BoundedCloseGivesUpAfterItsLimitAndTheLastCallOutClosesTheGate) {
  Os::ScopedManualClock clock;
  InFlightGate gate;
  ASSERT_TRUE(gate.TryEnter());
  bool closed = true;
  const uint64_t moved = ClockMovedUntilReturned(clock, 50, [&] { closed = gate.CloseWithin(5000); });
  EXPECT_FALSE(closed);
  EXPECT_GE(moved, 5000u);
  EXPECT_LE(moved, 5050u);
  // Still in flight: the count stays, and no call comes in meanwhile.
  EXPECT_EQ(gate.Count(), 1);
  EXPECT_FALSE(gate.TryEnter());
  gate.Leave();
  EXPECT_EQ(gate.Count(), -1);
  EXPECT_FALSE(gate.TryEnter());
  // A later initialisation opens it again.
  gate.Reopen();
  EXPECT_TRUE(gate.TryEnter());
  gate.Leave();
  EXPECT_EQ(gate.Count(), 0);
}

TEST(InFlightGateTest, BoundedCloseWithoutCallsClosesAtOnce) {
  Os::ScopedManualClock clock;
  InFlightGate gate;
  EXPECT_TRUE(gate.CloseWithin(5000));
  EXPECT_EQ(gate.Count(), -1);
  EXPECT_FALSE(gate.TryEnter());
}

// After a stop that gave up, the finalisation's close waits for the call
// however long it takes, and returns as soon as it leaves.
TEST(InFlightGateTest, UnboundedCloseAfterAGiveUpWaitsForTheLastCall) {
  Os::ScopedManualClock clock;
  InFlightGate gate;
  ASSERT_TRUE(gate.TryEnter());
  ClockMovedUntilReturned(clock, 1000, [&] { EXPECT_FALSE(gate.CloseWithin(5000)); });
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    gate.Close();
    returned.store(true);
  });
  for (int second = 0; second < 30; ++second) {
    ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
    clock.Advance(1000);
  }
  EXPECT_FALSE(returned.load());
  gate.Leave();
  closer.join();
  EXPECT_EQ(gate.Count(), -1);
}

// More threads than thread slots (threads then share a slot's count).
constexpr int kGateTestThreads = static_cast<int>(kThreadSlots) + 4;

// Every thread holds a call at once: the count is theirs, exactly, and
// comes back to 0 once all have left; a close then closes at once.
TEST(InFlightGateTest, CallsOfManyThreadsAtOnceAreCountedExactly) {
  Os::ScopedManualClock clock;
  InFlightGate gate;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kGateTestThreads; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        InFlightCall call(gate);
        EXPECT_TRUE(call);
      }
      InFlightCall held(gate);
      EXPECT_TRUE(held);
      holding.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  }
  while (holding.load() < kGateTestThreads) std::this_thread::yield();
  EXPECT_EQ(gate.Count(), kGateTestThreads);
  release.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(gate.Count(), 0);
  EXPECT_TRUE(gate.CloseWithin(0));
  EXPECT_EQ(gate.Count(), -1);
}

// Threads keep entering and leaving while the teardown closes the gate: the
// close returns only once no call is inside (the last call out wakes it: the
// manual clock never moves), and no call is granted after it returned.
TEST(InFlightGateTest, NoCallIsInsideOnceTheCloseReturnsAndNoneComesInAfter) {
  Os::ScopedManualClock clock;
  for (int attempt = 0; attempt < 20; ++attempt) {
    InFlightGate gate;
    std::atomic<int> inside{0};
    std::atomic<int> grants{0};
    std::atomic<bool> closed{false};
    std::atomic<int> grantedAfterClose{0};
    std::atomic<int> insideAtClose{-1};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kGateTestThreads; ++thread) {
      threads.emplace_back([&] {
        int refusedInARow = 0;
        while (refusedInARow < 100) {
          InFlightCall call(gate);
          if (!call) {
            ++refusedInARow;
            continue;
          }
          refusedInARow = 0;
          inside.fetch_add(1);
          if (closed.load()) grantedAfterClose.fetch_add(1);
          grants.fetch_add(1);
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
    while (grants.load() < 500) std::this_thread::yield();
    gate.Close();
    insideAtClose.store(inside.load());
    closed.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(insideAtClose.load(), 0);
    EXPECT_EQ(grantedAfterClose.load(), 0);
    EXPECT_EQ(gate.Count(), -1);
    EXPECT_FALSE(gate.TryEnter());
  }
}

}  // namespace
}  // namespace Vexo
