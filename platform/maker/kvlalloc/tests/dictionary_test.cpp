// Dictionaries: lookups and their absent-key answer, walks in key order that
// survive removals, handles that outlive their dictionary, and the table
// under several threads.
#include "platform/maker/kvlalloc/dictionary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Keys are pointers to 32-bit numbers.
int32_t CompareNumbers(const void* a, const void* b) {
  // Numbers are compared by value, so two different blocks holding equal numbers are the same key.
  // Comparing avoids the overflow that subtracting unsigned values would risk.
  const uint32_t left = *static_cast<const uint32_t*>(a);
  const uint32_t right = *static_cast<const uint32_t*>(b);
  return left < right ? -1 : (left > right ? 1 : 0);
}

class DictionaryTest : public testing::Test {
 protected:
  // Each test gets a fresh, empty dictionary; the second argument must be 0, as the refused case
  // below shows.
  void SetUp() override { ASSERT_EQ(PCreateDictionary(&CompareNumbers, 0, &m_dictionary), 0u); }
  void TearDown() override { PDestroyDictionary(m_dictionary); }

  // The keys a whole walk visits, removing each key in `removeWhenSeen` (the
  // entry just handed out) and `removeAhead` (an entry still to come) when
  // the walk reaches the first of them.
  std::vector<uint32_t> Walk(const std::vector<uint32_t*>& removeWhenSeen = {}, uint32_t* removeAhead = nullptr) {
    std::vector<uint32_t> seen;
    // The context's first field carries its size, and only kDictionaryFindContextSize is accepted
    // (8 is refused below).
    PDictionaryFindContext context{kDictionaryFindContextSize, {}};
    uint32_t find = 0;
    void* key = nullptr;
    void* value = nullptr;
    // The find handle is set even when nothing is found, so the close after the loop is always
    // due.
    uint32_t status = PFindFirstDictionary(m_dictionary, &context, &find, &key, &value);
    EXPECT_NE(find, 0u);
    while (status == 0) {
      seen.push_back(*static_cast<uint32_t*>(key));
      for (uint32_t* remove : removeWhenSeen) {
        // Keys are compared by address: the walk hands back the very pointer stored at insert,
        // which identifies which element of m_keys it is.
        if (remove == key) {
          EXPECT_EQ(PRemoveDictionary(m_dictionary, key, nullptr), 0u);
          if (removeAhead != nullptr) {
            // The entry ahead is removed only once, at the first match, and is then cleared.
            EXPECT_EQ(PRemoveDictionary(m_dictionary, removeAhead, nullptr), 0u);
            removeAhead = nullptr;
          }
        }
      }
      status = PFindNextDictionary(find, &key, &value);
    }
    // A finished walk ends with this status, not with an error.
    EXPECT_EQ(status, kDictionaryNoMoreEntries);
    EXPECT_EQ(PFindCloseDictionary(find), 0u);
    return seen;
  }

  uint32_t m_dictionary = 0;
  // The keys are inserted out of order so that a key-order walk differs from insertion order. The
  // values 'a' to 'e' follow key order 10 to 50.
  uint32_t m_keys[5] = {50, 10, 40, 20, 30};
  char m_values[5] = {'e', 'a', 'd', 'b', 'c'};
};

TEST_F(DictionaryTest, FindsWhatWasInsertedAndAnswersAbsentOtherwise) {
  void* stored = nullptr;
  EXPECT_EQ(PInsertDictionary(m_dictionary, &m_keys[0], &m_values[0], &stored), 0u);
  EXPECT_EQ(stored, &m_values[0]);

  // Another block with an equal key finds the entry.
  uint32_t sameNumber = 50;
  void* value = nullptr;
  EXPECT_EQ(PFindDictionary(m_dictionary, &sameNumber, &value), 0u);
  EXPECT_EQ(value, &m_values[0]);

  uint32_t otherNumber = 51;
  // An absent key has its own answer, distinct from a bad handle.
  EXPECT_EQ(PFindDictionary(m_dictionary, &otherNumber, &value), kDictionaryKeyAbsent);
  EXPECT_EQ(PRemoveDictionary(m_dictionary, &otherNumber, &value), kDictionaryKeyAbsent);
  EXPECT_FALSE(PIsEmptyDictionary(m_dictionary));

  // A second insert of the key changes nothing and shows what is stored.
  EXPECT_EQ(PInsertDictionary(m_dictionary, &sameNumber, &m_values[1], &stored), kDictionaryKeyExists);
  EXPECT_EQ(stored, &m_values[0]);

  EXPECT_EQ(PRemoveDictionary(m_dictionary, &sameNumber, &value), 0u);
  EXPECT_EQ(value, &m_values[0]);
  EXPECT_TRUE(PIsEmptyDictionary(m_dictionary));
}

TEST_F(DictionaryTest, WalksInKeyOrderAndSurvivesRemovals) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(PInsertDictionary(m_dictionary, &m_keys[i], &m_values[i], nullptr), 0u);
  }
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{10, 20, 30, 40, 50}));

  // Removing the entry just handed out: the walk goes on with the next.
  EXPECT_EQ(Walk({&m_keys[1], &m_keys[3]}), (std::vector<uint32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{30, 40, 50}));

  // Removing the entry the walk would hand out next: it is skipped.
  EXPECT_EQ(Walk({&m_keys[4]}, &m_keys[2]), (std::vector<uint32_t>{30, 50}));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{50}));
}

TEST_F(DictionaryTest, EmptyDictionaryWalkStillHandsOutAHandleToClose) {
  EXPECT_TRUE(PIsEmptyDictionary(m_dictionary));
  EXPECT_TRUE(Walk().empty());
}

TEST_F(DictionaryTest, WrongHandlesAndArgumentsAreRefused) {
  void* key = nullptr;
  void* value = nullptr;
  // The find handle is preset to 77 to show that a refused start zeroes it.
  uint32_t find = 77;
  PDictionaryFindContext badContext{8, {}};
  EXPECT_EQ(PFindFirstDictionary(m_dictionary, &badContext, &find, &key, &value), kDictionaryInvalidParameter);
  EXPECT_EQ(find, 0u);
  EXPECT_EQ(PFindFirstDictionary(m_dictionary, nullptr, &find, &key, &value), kDictionaryInvalidParameter);

  uint32_t created = 5;
  EXPECT_EQ(PCreateDictionary(nullptr, 0, &created), kDictionaryInvalidParameter);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(PCreateDictionary(&CompareNumbers, 1, &created), kDictionaryInvalidParameter);

  constexpr uint32_t kNoSuchHandle = 0xFFFF0000;
  EXPECT_EQ(PInsertDictionary(kNoSuchHandle, &m_keys[0], &m_values[0], nullptr), kDictionaryInvalidHandle);
  EXPECT_EQ(PFindDictionary(kNoSuchHandle, &m_keys[0], &value), kDictionaryInvalidHandle);
  EXPECT_EQ(PFindNextDictionary(kNoSuchHandle, &key, &value), kDictionaryInvalidHandle);
  EXPECT_EQ(PFindCloseDictionary(kNoSuchHandle), kDictionaryInvalidHandle);
  EXPECT_EQ(PDestroyDictionary(kNoSuchHandle), kDictionaryInvalidHandle);
  // A handle that names no dictionary counts as empty.
  EXPECT_TRUE(PIsEmptyDictionary(kNoSuchHandle));
}

TEST_F(DictionaryTest, WalkOfADestroyedDictionaryEndsCleanly) {
  uint32_t other = 0;
  ASSERT_EQ(PCreateDictionary(&CompareNumbers, 0, &other), 0u);
  ASSERT_EQ(PInsertDictionary(other, &m_keys[0], &m_values[0], nullptr), 0u);
  ASSERT_EQ(PInsertDictionary(other, &m_keys[1], &m_values[1], nullptr), 0u);
  PDictionaryFindContext context{kDictionaryFindContextSize, {}};
  uint32_t find = 0;
  void* key = nullptr;
  void* value = nullptr;
  ASSERT_EQ(PFindFirstDictionary(other, &context, &find, &key, &value), 0u);

  // The dictionary is destroyed while its walk is still open.
  EXPECT_EQ(PDestroyDictionary(other), 0u);
  EXPECT_EQ(PFindNextDictionary(find, &key, &value), kDictionaryInvalidHandle);
  // The find handle outlives its dictionary: the next step reports an invalid handle, but close
  // still succeeds.
  EXPECT_EQ(PFindCloseDictionary(find), 0u);
}

// Each thread uses its own dictionary, so only the shared handle table sees concurrent creates,
// inserts and removes.
TEST(DictionaryThreadsTest, ThreadsFillTheirOwnDictionariesAtOnce) {
  constexpr int kThreads = 4;
  constexpr uint32_t kKeys = 500;
  // All key blocks are sized up front, so their addresses stay fixed while the dictionaries hold
  // them.
  std::vector<std::vector<uint32_t>> keys(kThreads, std::vector<uint32_t>(kKeys));
  std::vector<uint32_t> dictionaries(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A failed ASSERT here only returns from the thread's lambda.
      ASSERT_EQ(PCreateDictionary(&CompareNumbers, 0, &dictionaries[t]), 0u);
      for (uint32_t i = 0; i < kKeys; ++i) {
        keys[t][i] = i;
        ASSERT_EQ(PInsertDictionary(dictionaries[t], &keys[t][i], &keys[t][i], nullptr), 0u);
      }
      for (uint32_t i = 0; i < kKeys; i += 2) {
        ASSERT_EQ(PRemoveDictionary(dictionaries[t], &keys[t][i], nullptr), 0u);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (uint32_t i = 0; i < kKeys; ++i) {
      void* value = nullptr;
      // Even keys were removed. The address of i is a different block that holds an equal number.
      EXPECT_EQ(PFindDictionary(dictionaries[t], &i, &value), i % 2 == 0 ? kDictionaryKeyAbsent : 0u) << i;
    }
    EXPECT_EQ(PDestroyDictionary(dictionaries[t]), 0u);
  }
}

}  // namespace
