// Sync elements through handles: the hold rules of CSyncElement reached by
// handle, and handles that name no element.
#include "platform/maker/kvlalloc/sync_element_handles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(SyncElementHandlesTest, ExclusiveHolderTakesItSharedAgainAndConverts) {
  uint32_t element = 0;
  // The reserved arguments are all 0, and a created handle is never 0.
  ASSERT_EQ(PCreateSyncElement(&element, 0, 0, 0), 0u);
  ASSERT_NE(element, 0u);

  EXPECT_NE(PAdquireSyncExclusive(element), 0u);
  // The shared hold is released again before the conversion, leaving only the exclusive hold.
  EXPECT_NE(PAdquireSyncLite(element), 0u);  // does not block
  EXPECT_NE(PReleaseSyncLite(element), 0u);
  EXPECT_NE(PSyncExclusiveToShared(element), 0u);
  // The answer is 1 because no other thread could write between the downgrade and this upgrade.
  EXPECT_EQ(PSyncSharedToExclusive(element), 1u);  // nobody else: atomic
  EXPECT_NE(PReleaseSyncExclusive(element), 0u);

  // Destroy also zeroes the caller's field.
  EXPECT_EQ(PDestroySyncElement(&element), 0u);
  EXPECT_EQ(element, 0u);
}

TEST(SyncElementHandlesTest, HandlesThatNameNoElementAnswerZero) {
  uint32_t element = 0;
  ASSERT_EQ(PCreateSyncElement(&element, 0, 0, 0), 0u);
  const uint32_t destroyed = element;
  ASSERT_EQ(PDestroySyncElement(&element), 0u);
  EXPECT_EQ(PAdquireSyncExclusive(destroyed), 0u);
  EXPECT_EQ(PAdquireSyncLite(destroyed), 0u);
  EXPECT_EQ(PReleaseSyncExclusive(destroyed), 0u);
  EXPECT_EQ(PSyncSharedToExclusive(destroyed), 0u);
  EXPECT_EQ(PSyncExclusiveToShared(destroyed), 0u);
  // The field is 0 after the first destroy, and 0 names no element, so a non-zero status comes
  // back.
  EXPECT_NE(PDestroySyncElement(&element), 0u);

  uint32_t refused = 9;
  // A non-zero reserved argument is refused, and the out field is still zeroed.
  EXPECT_NE(PCreateSyncElement(&refused, 1, 0, 0), 0u);
  EXPECT_EQ(refused, 0u);
}

TEST(SyncElementHandlesTest, ExclusiveHoldsExcludeEachOther) {
  uint32_t element = 0;
  ASSERT_EQ(PCreateSyncElement(&element, 0, 0, 0), 0u);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // These plain counters change only under the exclusive hold; a lost increment or a mismatch
  // between them would show two holders inside at once.
  int64_t first = 0;
  int64_t second = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        PAdquireSyncExclusive(element);
        ++first;
        ++second;
        PReleaseSyncExclusive(element);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(first, kThreads * kRounds);
  EXPECT_EQ(second, first);
  PDestroySyncElement(&element);
}

}  // namespace
