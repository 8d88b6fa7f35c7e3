// The in-flight call gate on the manual clock: the bounded close of a stop
// that a call never leaves, the gate closing itself when that call leaves
// at last, and the unbounded close after it.
#include "framework/in_flight_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace Vexo
