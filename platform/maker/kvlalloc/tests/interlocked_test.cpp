#include "platform/maker/kvlalloc/interlocked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

TEST(InterlockedTest, NoChangeIsLostBetweenThreads) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 20000;
  int32_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Half the threads go up twice and down once per step.
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kSteps; ++i) {
        InterlockedIncrement32(&counter);
        if (t % 2 == 0) {
          InterlockedIncrement32(&counter);
          InterlockedDecrement32(&counter);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, kThreads * kSteps);
}

// A reference count released by many threads: every answer is distinct and
// exactly one thread sees zero, so exactly one would free the object.
TEST(InterlockedTest, EachReleaseSeesItsOwnNewValue) {
  constexpr uint32_t kThreads = 8;
  uint32_t references = kThreads;
  std::vector<uint32_t> answers(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { answers[t] = InterlockedDecrement32(&references); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::sort(answers.begin(), answers.end());
  for (uint32_t i = 0; i < kThreads; ++i) {
    EXPECT_EQ(answers[i], i);
  }
  EXPECT_EQ(references, 0u);
}

TEST(InterlockedTest, ValuesWrapAtTheEndsOfTheirRange) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  int32_t value = kMax;
  EXPECT_EQ(InterlockedIncrement32(&value), kMin);
  EXPECT_EQ(InterlockedDecrement32(&value), kMax);

  uint32_t word = 0;
  EXPECT_EQ(InterlockedDecrement32(&word), 0xFFFFFFFFu);
  EXPECT_EQ(InterlockedIncrement32(&word), 0u);
  EXPECT_EQ(InterlockedIncrement32(&word), 1u);
}

}  // namespace
