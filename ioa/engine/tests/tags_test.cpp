#include "ioa/engine/tags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Vexo::Ioa {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kTagsStart = 1'700'000'000 * kSecond;

TEST(TagLifetimeTest, ExpiryAndLivenessFollowTheEventClock) {
  struct Case {
    uint32_t lifetime;
    uint64_t readAfter;
    bool live;
  };
  const Case cases[] = {
      {0, 0, true},
      {0, 1'000'000 * kSecond, true},
      {999999, 1'000'000 * kSecond, true},
      {1, 0, true},
      {1, kSecond - 1, true},
      {1, kSecond, false},  // expired from its expiry on
      {1, kSecond + 1, false},
      {999998, 999998 * kSecond - 1, true},
      {999998, 999998 * kSecond, false},
  };
  for (const Case& c : cases) {
    const uint64_t expiry = ExpiryFromLifetime(c.lifetime, kTagsStart);
    EXPECT_EQ(IsLiveAt(expiry, kTagsStart + c.readAfter), c.live) << c.lifetime << " read after " << c.readAfter;
  }
  EXPECT_EQ(ExpiryFromLifetime(0, kTagsStart), kNeverExpires);
  EXPECT_EQ(ExpiryFromLifetime(999999, kTagsStart), kNeverExpires);
  EXPECT_EQ(ExpiryFromLifetime(1, kTagsStart), kTagsStart + kSecond);
  // A clock near its end saturates rather than wrapping into "never".
  EXPECT_EQ(ExpiryFromLifetime(1, UINT64_MAX - 5), UINT64_MAX);
}

TEST(CTagsTest, SettingATagAgainReplacesItsExpiryAndOrigins) {
  CTags tags;
  ASSERT_TRUE(tags.Set(5, kTagsStart + kSecond, {{1, 10}, {2, 20}}));
  ASSERT_TRUE(tags.Set(5, kTagsStart + 10 * kSecond, {{3, 30}}));

  OriginSet origins;
  EXPECT_TRUE(tags.HasTag(5, kTagsStart + 5 * kSecond, &origins));
  EXPECT_EQ(origins, (OriginSet{{3, 30}}));
  EXPECT_FALSE(tags.HasTag(6, kTagsStart, &origins));
  EXPECT_EQ(origins, (OriginSet{{3, 30}}));
}

TEST(CTagsTest, AnExpiredTagIsErasedByItsReader) {
  CTags tags;
  tags.Set(5, kTagsStart + kSecond, {{1, 10}});
  tags.Set(6, kNeverExpires, {{1, 10}});
  OriginSet origins;
  EXPECT_FALSE(tags.HasTag(5, kTagsStart + kSecond, &origins));
  EXPECT_TRUE(origins.empty());
  EXPECT_EQ(tags.TagCount(), 1u);
  EXPECT_FALSE(tags.HasTag(5, kTagsStart, nullptr));  // gone, even for an earlier clock
}

TEST(CTagsTest, AStoreExpiresAfterItsLatestFiniteExpiry) {
  CTags tags;
  tags.Set(1, kTagsStart + 5 * kSecond, {});
  tags.Set(2, kTagsStart + 2 * kSecond, {});
  EXPECT_EQ(tags.LatestExpiry(), kTagsStart + 5 * kSecond);
  EXPECT_FALSE(tags.IsExpired(kTagsStart + 5 * kSecond));
  EXPECT_TRUE(tags.IsExpired(kTagsStart + 5 * kSecond + 1));
  EXPECT_FALSE(CTags().IsExpired(kTagsStart));  // an empty store never expires
}

// A finite tag set after a never-expiring one must not let the store expire:
// a purge would drop the never-expiring tag with it.
TEST(CTagsTest, ANeverExpiringTagKeepsTheStoreAlive) {
  CTags tags;
  tags.Set(1, kNeverExpires, {});
  tags.Set(2, kTagsStart + kSecond, {});
  EXPECT_FALSE(tags.IsExpired(kTagsStart + 100 * kSecond));
  EXPECT_FALSE(tags.DropIfExpired(kTagsStart + 100 * kSecond));
  EXPECT_TRUE(tags.HasTag(1, kTagsStart + 100 * kSecond, nullptr));

  // Once the never-expiring tag is itself set finite, the store can expire.
  tags.Set(1, kTagsStart + 3 * kSecond, {});
  EXPECT_TRUE(tags.IsExpired(kTagsStart + 3 * kSecond + 1));
}

TEST(CTagsTest, ADroppedStoreTakesNoMoreTags) {
  CTags tags;
  tags.Set(1, kTagsStart + kSecond, {});
  EXPECT_FALSE(tags.DropIfExpired(kTagsStart));
  EXPECT_TRUE(tags.DropIfExpired(kTagsStart + 2 * kSecond));
  EXPECT_TRUE(tags.DropIfExpired(kTagsStart));  // stays dropped
  EXPECT_FALSE(tags.Set(2, kNeverExpires, {}));
  EXPECT_FALSE(tags.HasTag(2, kTagsStart, nullptr));
}

// A reader that finds a tag expired must look again once it holds the store
// exclusively: a writer that ran in between may have refreshed the tag. The
// writer refreshes a tag right after making it expired and must find it
// live; readers racing to erase the expired version must never erase the
// refreshed one.
TEST(CTagsTest, AReaderNeverErasesATagRefreshedWhileItWaited) {
  CTags tags;
  const uint64_t now = kTagsStart + 100 * kSecond;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) tags.HasTag(7, now, nullptr);
    });
  }
  int lost = 0;
  for (int round = 0; round < 1500; ++round) {
    tags.Set(7, kTagsStart + kSecond, {});     // expired at `now`
    tags.Set(7, now + kSecond, {{round, 1}});  // live at `now`
    if (!tags.HasTag(7, now, nullptr)) ++lost;
  }
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(lost, 0);
}

TEST(CountedTagStoreTest, CountsTheWeightsAndOriginsOfLiveEntries) {
  CountedTagStore store;
  store.AddCountedTag(3, 2, kNeverExpires, {{1, 10}});
  store.AddCountedTag(3, 5, kTagsStart + kSecond, {{2, 20}});
  store.AddCountedTag(3, 7, kTagsStart + 2 * kSecond, {{3, 30}});
  store.AddCountedTag(4, 100, kNeverExpires, {{4, 40}});

  OriginSet origins;
  EXPECT_EQ(store.CountTags(3, kTagsStart, &origins), 14u);
  EXPECT_EQ(origins, (OriginSet{{1, 10}, {2, 20}, {3, 30}}));

  origins = {};
  EXPECT_EQ(store.CountTags(3, kTagsStart + kSecond, &origins), 9u);
  EXPECT_EQ(origins, (OriginSet{{1, 10}, {3, 30}}));
  EXPECT_EQ(store.CountTags(9, kTagsStart, nullptr), 0u);

  // Weights add up wrapping at 32 bits.
  store.AddCountedTag(5, 0xFFFFFFFF, kNeverExpires, {});
  store.AddCountedTag(5, 2, kNeverExpires, {});
  EXPECT_EQ(store.CountTags(5, kTagsStart, nullptr), 1u);
}

TEST(CountedTagStoreTest, CompactsOnlyLongListsWithManyExpiredEntries) {
  struct Case {
    size_t entries;
    size_t expired;
    size_t keptAfterCount;
  };
  const Case cases[] = {
      {51, 26, 25},  // compacted
      {50, 26, 50},  // not long enough
      {51, 25, 51},  // not enough expired
      {80, 60, 20},
  };
  for (const Case& c : cases) {
    CountedTagStore store;
    for (size_t i = 0; i < c.entries; ++i) {
      store.AddCountedTag(1, 1, i < c.expired ? kTagsStart + kSecond : kNeverExpires, {});
    }
    EXPECT_EQ(store.CountTags(1, kTagsStart + kSecond, nullptr), c.entries - c.expired)
        << c.entries << "/" << c.expired;
    EXPECT_EQ(store.EntryCount(1), c.keptAfterCount) << c.entries << "/" << c.expired;
  }
}

TEST(CountedTagStoreTest, ClearingEmptiesOneCounterAndIgnoresMissingOnes) {
  CountedTagStore store;
  store.AddCountedTag(1, 3, kNeverExpires, {});
  store.AddCountedTag(2, 4, kNeverExpires, {});
  store.ClearCountedTag(9);
  EXPECT_EQ(store.CountTags(1, kTagsStart, nullptr), 3u);
  store.ClearCountedTag(1);
  EXPECT_EQ(store.CountTags(1, kTagsStart, nullptr), 0u);
  EXPECT_EQ(store.CountTags(2, kTagsStart, nullptr), 4u);
  store.AddCountedTag(1, 6, kNeverExpires, {});
  EXPECT_EQ(store.CountTags(1, kTagsStart, nullptr), 6u);
}

}  // namespace
}  // namespace Vexo::Ioa
