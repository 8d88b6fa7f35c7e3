// The dictionary wrapper (ownership of its blocks, walks, matches), the sync
// element holder and the locked texts by process key.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller/util/channels/locked_id_text_map.h"
#include "controller/util/common/p_dictionary.h"
#include "controller/util/common/sync_element_lock.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/maker/kvlalloc/dictionary.h"
#include "platform/maker/kvlalloc/sync_element_handles.h"

namespace {

using namespace Vexo::Controller;

// Keys and values are Pmalloc blocks holding one 32-bit number.
int32_t CompareNumbers(const void* a, const void* b) {
  const uint32_t left = *static_cast<const uint32_t*>(a);
  const uint32_t right = *static_cast<const uint32_t*>(b);
  return left < right ? -1 : (left > right ? 1 : 0);
}

uint32_t* Block(uint32_t number) {
  auto* block = static_cast<uint32_t*>(Pmalloc(sizeof(uint32_t)));
  *block = number;
  return block;
}

uint32_t NewDictionary() {
  uint32_t handle = 0;
  EXPECT_EQ(PCreateDictionary(&CompareNumbers, 0, &handle), 0u);
  return handle;
}

struct Visit {
  std::vector<uint32_t> keys;
  uint32_t stopAt = 0;
};

uint32_t Collect(void* key, void*, void* context, bool* stop) {
  auto* visit = static_cast<Visit*>(context);
  const uint32_t number = *static_cast<uint32_t*>(key);
  visit->keys.push_back(number);
  *stop = number == visit->stopAt;
  return number;  // the walk answers the last call's status
}

int32_t MatchNumber(const void* key, void* context, uint32_t) { return CompareNumbers(key, context); }

// Runs under ASan: every block handed over is freed exactly once by the
// dictionary, and the caller's blocks of a refused insert stay the caller's.
TEST(PDictionaryTest, OwnsWhatItStoresAndNothingElse) {
  CPDictionary dictionary(NewDictionary());
  uint32_t* value = Block(100);
  const DictionaryInsertResult first = dictionary.InsertOrFind(Block(1), value);
  EXPECT_TRUE(first.inserted);
  EXPECT_EQ(first.value, value);

  uint32_t* duplicateKey = Block(1);
  uint32_t* duplicateValue = Block(200);
  const DictionaryInsertResult again = dictionary.InsertOrFind(duplicateKey, duplicateValue);
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.value, value);
  Pfree(duplicateKey);
  Pfree(duplicateValue);

  dictionary.InsertOrFind(Block(2), Block(200));
  dictionary.InsertOrFind(Block(3), Block(300));

  uint32_t probe = 2;
  const DictionaryFindResult found = dictionary.Find(&probe);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(*static_cast<uint32_t*>(found.value), 200u);
  probe = 9;
  EXPECT_FALSE(dictionary.Find(&probe).found);
  EXPECT_FALSE(dictionary.Find(nullptr).found);

  // Removes the entry of key 2 and frees its blocks; the rest go with the
  // destructor.
  dictionary.RemoveFirstMatch(&probe, &MatchNumber);  // 9: no match
  probe = 2;
  dictionary.RemoveFirstMatch(&probe, &MatchNumber);
  EXPECT_FALSE(dictionary.Find(&probe).found);
  Visit visit;
  dictionary.Enumerate(&Collect, &visit);
  EXPECT_EQ(visit.keys, (std::vector<uint32_t>{1, 3}));
}

TEST(PDictionaryTest, WalkStopsWhenAskedOrAtANullValue) {
  std::vector<uint32_t*> leftBehind;
  {
    CPDictionary dictionary(NewDictionary());
    Visit visit;
    EXPECT_EQ(dictionary.Enumerate(&Collect, &visit), kDictionaryNothingWalked);
    EXPECT_EQ(dictionary.Enumerate(nullptr, &visit), kDictionaryNothingWalked);

    for (uint32_t number : {5u, 1u, 3u, 4u}) {
      uint32_t* key = Block(number);
      uint32_t* value = Block(number * 10);
      dictionary.InsertOrFind(key, value);
      if (number > 2) leftBehind.insert(leftBehind.end(), {key, value});
    }
    visit.stopAt = 3;
    EXPECT_EQ(dictionary.Enumerate(&Collect, &visit), 3u);
    EXPECT_EQ(visit.keys, (std::vector<uint32_t>{1, 3}));

    // An entry without a value ends the walk, the destructor's too: the
    // entries behind it stay with whoever made them.
    uint32_t* keyWithoutValue = Block(4 - 2);
    leftBehind.push_back(keyWithoutValue);
    dictionary.InsertOrFind(keyWithoutValue, nullptr);
    Visit all;
    EXPECT_EQ(dictionary.Enumerate(&Collect, &all), 1u);
    EXPECT_EQ(all.keys, (std::vector<uint32_t>{1}));
  }
  for (uint32_t* block : leftBehind) Pfree(block);  // ASan: freed by nobody else
}

// Null sorts first, so that an entry may have a null key.
int32_t CompareNullFirst(const void* a, const void* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  return CompareNumbers(a, b);
}

// Runs under ASan and LeakSanitizer: the destructor frees exactly the
// entries before the first null value that have a key.
TEST(PDictionaryTest, DestructorSkipsNullKeysAndStopsAtANullValue) {
  uint32_t* nullKeyValue = Block(70);
  uint32_t* keyWithoutValue = Block(2);
  uint32_t* keyBehind = Block(3);
  uint32_t* valueBehind = Block(30);
  {
    uint32_t handle = 0;
    ASSERT_EQ(PCreateDictionary(&CompareNullFirst, 0, &handle), 0u);
    CPDictionary dictionary(handle);
    dictionary.InsertOrFind(nullptr, nullKeyValue);
    dictionary.InsertOrFind(Block(1), Block(10));  // freed by the destructor
    dictionary.InsertOrFind(keyWithoutValue, nullptr);
    dictionary.InsertOrFind(keyBehind, valueBehind);
  }
  for (uint32_t* block : {nullKeyValue, keyWithoutValue, keyBehind, valueBehind}) Pfree(block);
}

TEST(PDictionaryTest, WithoutADictionaryNothingHappens) {
  CPDictionary dictionary(0);
  uint32_t key = 1;
  uint32_t value = 2;
  EXPECT_EQ(dictionary.InsertOrFind(&key, &value).value, nullptr);
  EXPECT_FALSE(dictionary.InsertOrFind(&key, &value).inserted);
  EXPECT_FALSE(dictionary.Find(&key).found);
  dictionary.RemoveFirstMatch(&key, &MatchNumber);
  Visit visit;
  EXPECT_EQ(dictionary.Enumerate(&Collect, &visit), kDictionaryNothingWalked);
}

TEST(SyncElementLockTest, HolderMakesConvertsAndDestroys) {
  SyncElementLock lock;
  EXPECT_FALSE(lock.ReleaseExclusive());
  EXPECT_FALSE(lock.ExclusiveToShared());
  EXPECT_FALSE(lock.SharedToExclusive());

  lock.Create();
  ASSERT_NE(lock.handle, 0u);
  ASSERT_NE(PAdquireSyncExclusive(lock.handle), 0u);
  EXPECT_TRUE(lock.ExclusiveToShared());
  EXPECT_TRUE(lock.SharedToExclusive());
  EXPECT_TRUE(lock.ReleaseExclusive());

  const uint32_t old = lock.handle;
  lock.Destroy();
  EXPECT_EQ(lock.handle, 0u);
  EXPECT_EQ(PAdquireSyncLite(old), 0u);
  lock.Destroy();  // nothing held: nothing to do
}

class LockedIdTextMapTest : public testing::Test {
 protected:
  void TearDown() override { LockedIdTextMap::DestroyInstance(); }
};

TEST_F(LockedIdTextMapTest, TakeWorksOnTheControllersInstanceOnly) {
  LockedIdTextMap::Take(42);  // no instance: nothing happens
  LockedIdTextMap::CreateInstance();
  LockedIdTextMap* map = LockedIdTextMap::Instance();
  ASSERT_NE(map, nullptr);
  LockedIdTextMap::CreateInstance();
  EXPECT_EQ(LockedIdTextMap::Instance(), map);  // kept

  map->Put(42, u"C:\\Tools\\dlp.exe");
  map->Put(42, u"replaced");
  map->Put(7, u"other");
  EXPECT_TRUE(map->Contains(42));
  LockedIdTextMap::Take(42);
  EXPECT_FALSE(map->Contains(42));
  EXPECT_TRUE(map->Contains(7));
  LockedIdTextMap::Take(42);  // gone already
  map->Remove(7);
  EXPECT_FALSE(map->Contains(7));

  LockedIdTextMap::DestroyInstance();
  EXPECT_EQ(LockedIdTextMap::Instance(), nullptr);
}

TEST_F(LockedIdTextMapTest, ThreadsPutAndTakeTheirOwnKeys) {
  LockedIdTextMap::CreateInstance();
  LockedIdTextMap* map = LockedIdTextMap::Instance();
  constexpr int kThreads = 4;
  constexpr uint64_t kKeys = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([map, t] {
      for (uint64_t i = 0; i < kKeys; ++i) {
        const uint64_t key = static_cast<uint64_t>(t) << 32 | i;
        map->Put(key, u"image");
        if (i % 2 == 0) {
          LockedIdTextMap::Take(key);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t i = 0; i < kKeys; ++i) {
      EXPECT_EQ(map->Contains(static_cast<uint64_t>(t) << 32 | i), i % 2 == 1);
    }
  }
}

}  // namespace
