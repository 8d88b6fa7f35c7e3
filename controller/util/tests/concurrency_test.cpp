// The process-wide sets are called by log writers and event fills on many
// threads at once: each line or text must be judged new exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "controller/util/channels/data_control_line_keys.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/channels/log_line_dedup_set.h"
#include "controller/util/channels/recent_text_window.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo::Controller;

constexpr int kThreads = 4;
constexpr int kItems = 300;

// Runs `work(thread)` on kThreads threads at once and answers how often it
// answered true in all.
template <typename Work>
int CountTrueAnswers(Work work) {
  std::atomic<int> trueAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        if (work(i)) trueAnswers.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return trueAnswers.load();
}

TEST(Concurrency, EachLineIsNewExactlyOnce) {
  LogLineDedupSet lines("files");
  EXPECT_EQ(CountTrueAnswers([&](int i) { return lines.InsertIfNew("26;0;C:\\file" + std::to_string(i)); }), kItems);
  DataControlLineKeySet keys;
  EXPECT_EQ(CountTrueAnswers([&](int i) { return keys.InsertIfNew("300;1;1/1/2024 0:0:00.1;" + std::to_string(i)); }),
            kItems);
}

TEST(Concurrency, EachTextIsFirstSeenExactlyOnce) {
  Vexo::Os::ScopedManualClock clock;
  RecentTextWindow window;
  const int seenAgain = CountTrueAnswers([&](int i) {
    const std::u16string text = {u't', static_cast<char16_t>(u'0' + i % 100 / 10),
                                 static_cast<char16_t>(u'0' + i % 10)};
    return window.CheckAndTouch(text, 1000);
  });
  // 100 distinct texts, each first seen once; every other sighting is within
  // the window on a clock that stands still.
  EXPECT_EQ(seenAgain, kThreads * kItems - 100);
}

TEST(Concurrency, ClockReadsAdvanceTheSequenceOnceEach) {
  Vexo::Os::ScopedManualClock clock;
  ResetLogClockForTesting();
  CountTrueAnswers([](int) {
    int64_t stamp = 0;
    uint64_t fileTime = 0;
    uint32_t code = 0;
    GetLogTimestamp(stamp, fileTime, nullptr, code);
    return false;
  });
  int64_t stamp = 0;
  uint64_t fileTime = 0;
  uint32_t code = 0;
  GetLogTimestamp(stamp, fileTime, nullptr, code);
  // 1200 reads before this one: the counter stands at (1200 + 1) mod 256.
  EXPECT_EQ(stamp % 1'000'000'000, (kThreads * kItems + 1) % 256 % 100);
  ResetLogClockForTesting();
}

}  // namespace
