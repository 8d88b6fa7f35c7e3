// The one-day attempt windows of source and account records.
#include <gtest/gtest.h>

#include <vector>

#include "controller/core/records/attempt_windows.h"

namespace {

using Vexo::Controller::AttemptWindow;

constexpr int64_t kNow = 1'700'000'000;

// Each value is written little-endian into its own 8-byte slot and the rest is zero-padded:
// Times({5}, 16) gives 05 followed by fifteen zeros.
std::vector<uint8_t> Times(std::initializer_list<uint64_t> values, size_t size) {
  std::vector<uint8_t> bytes(size);
  size_t index = 0;
  for (uint64_t value : values) {
    for (int byte = 0; byte < 8; ++byte) bytes[index * 8 + byte] = static_cast<uint8_t>(value >> (8 * byte));
    ++index;
  }
  return bytes;
}

TEST(AttemptWindowTest, CapsKeepTheNewestAttempts) {
  struct Case {
    uint32_t cap;
    int attempts;
    uint32_t count;
  };
  // Cases over the cap, at it and under it; firstKept is attempts minus count, so for {50, 51, 50}
  // the first stored time is attempt 1's.
  const Case cases[] = {{50, 51, 50}, {50, 50, 50}, {25, 26, 25}, {25, 3, 3}};
  for (const Case& c : cases) {
    AttemptWindow window(c.cap);
    for (int i = 0; i < c.attempts; ++i) window.AddAttempt(kNow + i);
    EXPECT_EQ(window.AddAttemptAndCount(kNow + c.attempts), c.count) << c.cap << " " << c.attempts;
    // The oldest went: the first stored time is that of the attempt kept first.
    std::vector<uint8_t> stored(c.cap * 8);
    window.StoreAttempts(stored);
    const int firstKept = c.attempts - static_cast<int>(c.count);
    // The stored time is the attempt's time plus 86400 seconds, and only its low byte is compared.
    EXPECT_EQ(stored[0], static_cast<uint8_t>(kNow + firstKept + 86400)) << c.cap;
  }
}

TEST(AttemptWindowTest, AnAttemptCountsForExactlyOneDay) {
  AttemptWindow window(50);
  window.AddAttempt(kNow - 86401);
  window.AddAttempt(kNow - 86400);
  // CountAttempts alone drops nothing, while adding at kNow prunes by age and leaves a count of 1.
  EXPECT_EQ(window.CountAttempts(), 2u);  // no pruning
  EXPECT_EQ(window.AddAttemptAndCount(kNow), 1u);
  window.ClearAttempts();
  EXPECT_EQ(window.CountAttempts(), 0u);
}

TEST(AttemptWindowTest, LoadSkipsExpiredTimesAndStopsAtZero) {
  AttemptWindow window(50);
  // The stored times are the attempts' ends: kNow - 5 is already past and skipped, and the zero
  // slot ends the load, so kNow + 300 after it is never read.
  window.LoadAttempts(Times({kNow + 100, kNow - 5, kNow + 200, 0, kNow + 300}, 400), kNow);
  std::vector<uint8_t> stored(400);
  window.StoreAttempts(stored);
  EXPECT_EQ(stored, Times({kNow + 100, kNow + 200}, 400));
}

}  // namespace
