#include "controller/core/queues/fifo_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace Vexo::Controller {
namespace {

struct Item {
  uint64_t stamp;
  uint32_t value;
};

std::vector<uint32_t> Contents(FifoRing<Item>& ring) {
  std::vector<uint32_t> values;
  ring.TakeAll([&values](const Item& item) { values.push_back(item.value); });
  return values;
}

// Pushes at both ends and takes from the front across the ring's wrap and
// several growths, against a deque doing the same.
TEST(FifoRingTest, KeepsArrivalOrderAtBothEndsThroughWrapAndGrowth) {
  FifoRing<Item> ring;
  std::deque<uint32_t> model;
  uint32_t next = 0;
  // Each round pushes more than it takes, so the ring grows while its head
  // moves round (front pushes move it below its start).
  for (int round = 0; round < 200; ++round) {
    for (int push = 0; push < 5; ++push) {
      const Item item{next, next};
      if ((next % 7) == 3) {
        ring.push_front(item);
        model.push_front(next);
      } else {
        ring.push_back(item);
        model.push_back(next);
      }
      ++next;
    }
    for (int take = 0; take < 3; ++take) {
      ASSERT_EQ(ring.front().value, model.front());
      ring.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
  }
  EXPECT_EQ(Contents(ring), std::vector<uint32_t>(model.begin(), model.end()));
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 0u);
}

// A burst's room goes back to the kept size once the ring empties, and the
// ring goes on working from there.
TEST(FifoRingTest, GivesBackTheRoomOfABurstOnceEmpty) {
  FifoRing<Item> ring;
  constexpr uint32_t kBurst = 5000;
  for (uint32_t value = 0; value < kBurst; ++value) ring.push_back(Item{0, value});
  EXPECT_GE(ring.capacity(), kBurst);
  for (uint32_t value = 0; value < kBurst; ++value) {
    ASSERT_EQ(ring.front().value, value);
    ring.pop_front();
  }
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), FifoRing<Item>::kKeptCapacity);
  ring.push_back(Item{0, 1});
  ring.push_front(Item{0, 0});
  EXPECT_EQ(Contents(ring), (std::vector<uint32_t>{0, 1}));
}

}  // namespace
}  // namespace Vexo::Controller
