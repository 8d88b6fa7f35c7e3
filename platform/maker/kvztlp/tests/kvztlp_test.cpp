/*
 * Exercises the library's tagged memory, threads, sleeps and events, with time driven by hand.
 * Tests that involve time create a ScopedManualClock and advance it, so that waits and sleeps in
 * the library end only when the test moves that clock. Thread procedures are captureless lambdas
 * that talk to the test through static atomics. The live-block and refused-free counts are
 * process-wide, so the memory test compares them with values read at its start.
 */
#include "platform/maker/kvztlp/kvztlp.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/os/manual_clock.h"

namespace {

constexpr uint32_t kTag = ZTLP_TAG('2', '3', '3', '2');
constexpr uint32_t kOtherTag = ZTLP_TAG('2', '4', '4', '2');

TEST(KvztlpMemory, FreeIsCheckedAgainstTheTag) {
  // Counts are shared by the whole process, so only differences from this value are checked.
  const size_t before = ZTLP_LiveBlocks(kTag);
  EXPECT_EQ(ZTLP_MemoryAllocate_TC(1, 0, kTag, 0, 0, 0), nullptr);
  void* block = ZTLP_MemoryAllocate_TC(1, 40, kTag, 0, 0, 0);
  ASSERT_NE(block, nullptr);
  // The 16-byte header sits before the returned bytes, so the pointer keeps malloc's alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(uint64_t), 0u);
  EXPECT_EQ(ZTLP_LiveBlocks(kTag), before + 1);

  const size_t refused = ZTLP_RefusedFrees();
  // A free with the wrong tag returns 87, is counted, and leaves the block live, so the correct
  // free below still succeeds.
  EXPECT_EQ(ZTLP_MemoryFree_TC(block, kOtherTag, 0, 0, 0), 87u);
  EXPECT_EQ(ZTLP_RefusedFrees(), refused + 1);
  EXPECT_EQ(ZTLP_LiveBlocks(kTag), before + 1);

  EXPECT_EQ(ZTLP_MemoryFree_TC(block, kTag, 0, 0, 0), 0u);
  EXPECT_EQ(ZTLP_LiveBlocks(kTag), before);
  EXPECT_EQ(ZTLP_MemoryFree_TC(nullptr, kTag, 0, 0, 0), 0u);
}

TEST(KvztlpThreads, WaitTimesOutOnTheClockAndEndsWithTheThread) {
  Vexo::Os::ScopedManualClock clock;
  // Static, because a lambda that converts to a plain function pointer cannot capture.
  static std::atomic<bool> release{false};
  static std::atomic<int> runs{0};
  release = false;
  ZTLP_HANDLE handle = nullptr;
  ASSERT_EQ(ZTLP_ThreadCreate_cdecl_TC(
                &handle,
                [](void*) -> uint32_t {
                  while (!release.load()) std::this_thread::yield();
                  runs.fetch_add(1);
                  return 0;
                },
                nullptr, 0, 0, 0),
            0u);
  ASSERT_NE(handle, nullptr);
  // A time-out of 0 returns at once, and the thread is still spinning on release, so it cannot
  // have ended yet.
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(handle, 0, 0, 0, 0), ZTLP_WAIT_TIMEOUT);
  release = true;
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(handle, ZTLP_INFINITE, 0, 0, 0), ZTLP_WAIT_OBJECT_0);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ZTLP_CloseHandle_TC(handle, 0, 0, 0), 0u);
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(nullptr, 0, 0, 0, 0), ZTLP_WAIT_FAILED);
}

TEST(KvztlpThreads, SleepFollowsTheManualClock) {
  Vexo::Os::ScopedManualClock clock;
  ZTLP_HANDLE handle = nullptr;
  ASSERT_EQ(ZTLP_ThreadCreate_cdecl_TC(
                &handle,
                [](void*) -> uint32_t {
                  ZTLP_Sleep_TC(10'000);
                  return 0;
                },
                nullptr, 0, 0, 0),
            0u);
  // If Advance ran before ZTLP_Sleep_TC read the clock, the wake-up would be computed from the
  // advanced time, and the sleep would last 10 000 ms past it.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(handle, 0, 0, 0, 0), ZTLP_WAIT_TIMEOUT);
  clock.Advance(10'000);
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(handle, ZTLP_INFINITE, 0, 0, 0), ZTLP_WAIT_OBJECT_0);
  EXPECT_EQ(ZTLP_CloseHandle_TC(handle, 0, 0, 0), 0u);
}

}  // namespace

namespace {

TEST(KvztlpEvents, AutoResetEventsReleaseOneWaitAndCountAsIdleUntilSet) {
  Vexo::Os::ScopedManualClock clock;
  ZTLP_HANDLE wake = nullptr;
  ASSERT_EQ(ZTLP_CreateEvent_TC(&wake, 0, 0, 0, 0), 0u);
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(wake, 0, 0, 0, 0), ZTLP_WAIT_TIMEOUT);
  ASSERT_EQ(ZTLP_SetEvent_TC(wake, 0, 0), 0u);
  // The event is auto-reset, so this successful wait clears it and the next wait times out.
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(wake, 0, 0, 0, 0), ZTLP_WAIT_OBJECT_0);
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(wake, 0, 0, 0, 0), ZTLP_WAIT_TIMEOUT);  // reset by the release

  // A thread of ours waiting for the event with a time-out is idle, with its
  // wake-up ahead on the clock; set, it runs until it waits again.
  static std::atomic<int> wakes{0};
  wakes = 0;
  ZTLP_HANDLE thread = nullptr;
  ASSERT_EQ(ZTLP_ThreadCreate_cdecl_TC(
                &thread,
                [](void* event) -> uint32_t {
                  while (ZTLP_WaitForSingleObject_TC(static_cast<ZTLP_HANDLE>(event), 60'000, 0, 0, 0) ==
                         ZTLP_WAIT_OBJECT_0) {
                    wakes.fetch_add(1);
                  }
                  return 0;
                },
                wake, 0, 0, 0),
            0u);
  ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));
  // The clock has not moved, so the thread's deadline of clock time plus 60 000 equals now plus 60
  // 000.
  EXPECT_EQ(ZTLP_NextWakeUp(), Vexo::Os::MonotonicMilliseconds() + 60'000);
  ASSERT_EQ(ZTLP_SetEvent_TC(wake, 0, 0), 0u);
  // The set takes the thread off the sleepers, so this second idle check returns only once it has
  // counted the wake and is waiting again.
  ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));
  EXPECT_EQ(wakes.load(), 1);
  // Reaching the deadline makes the wait return ZTLP_WAIT_TIMEOUT, which ends the loop and the
  // thread.
  clock.Advance(60'000);  // the time-out ends the thread's loop
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(thread, ZTLP_INFINITE, 0, 0, 0), ZTLP_WAIT_OBJECT_0);
  EXPECT_EQ(ZTLP_CloseHandle_TC(thread, 0, 0, 0), 0u);

  ZTLP_HANDLE manual = nullptr;
  // Manual-reset and initially set: a successful wait leaves it set.
  ASSERT_EQ(ZTLP_CreateEvent_TC(&manual, 1, 1, 0, 0), 0u);
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(manual, 0, 0, 0, 0), ZTLP_WAIT_OBJECT_0);
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(manual, 0, 0, 0, 0), ZTLP_WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(ZTLP_ResetEvent_TC(manual, 0, 0), 0u);
  EXPECT_EQ(ZTLP_WaitForSingleObject_TC(manual, 0, 0, 0, 0), ZTLP_WAIT_TIMEOUT);
  EXPECT_EQ(ZTLP_SetEvent_TC(nullptr, 0, 0), 87u);
  EXPECT_EQ(ZTLP_CloseHandle_TC(manual, 0, 0, 0), 0u);
  EXPECT_EQ(ZTLP_CloseHandle_TC(wake, 0, 0, 0), 0u);
}

}  // namespace
