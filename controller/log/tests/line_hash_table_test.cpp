#include "controller/log/line_hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "controller/log/log_store.h"

namespace Vexo::Controller {
namespace {

using HashCounts = LineHashTable<uint64_t, uint32_t, LinePathHashMix>;
using KeyCounts = LineHashTable<LineKey, uint32_t, LineKeyMix>;

// Keys that crowd into few slots: equal top bits, multiples of a large power
// of two, zero, and the neighbours of the largest value. Every key's count
// must stay its own through the growths they cause, whether the table
// fills to half or to three quarters before it grows.
template <typename Table>
void CheckEveryKeysValueThroughGrowth() {
  std::vector<uint64_t> keys = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  for (uint64_t index = 1; index <= 300; ++index) keys.push_back(index << 40);
  for (uint64_t index = 0; index < 300; ++index) keys.push_back(0xFFFF000000000000ull | index);
  for (uint64_t index = 0; index < 300; ++index) keys.push_back(index * 0x9E3779B97F4A7C15ull);

  Table table;
  std::map<uint64_t, uint32_t> expected;
  for (int round = 0; round < 3; ++round) {
    for (const uint64_t key : keys) {
      bool added = false;
      ++table.FindOrAdd(key, &added);
      EXPECT_EQ(added, expected.count(key) == 0) << key;
      ++expected[key];
    }
  }
  EXPECT_EQ(table.Size(), expected.size());
  for (const auto& [key, count] : expected) {
    const uint32_t* found = table.Find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, count) << key;
  }
  EXPECT_EQ(table.Find(2), nullptr);
  EXPECT_FALSE(table.Contains(0xFFFF000000001000ull));

  std::map<uint64_t, uint32_t> visited;
  table.ForEach([&visited](uint64_t key, uint32_t count) { EXPECT_TRUE(visited.emplace(key, count).second); });
  EXPECT_EQ(visited, expected);
}

TEST(LineHashTableTest, KeepsEveryKeysValueThroughGrowth) {
  CheckEveryKeysValueThroughGrowth<HashCounts>();
  CheckEveryKeysValueThroughGrowth<LineHashTable<uint64_t, uint32_t, LinePathHashMix, 3, 4>>();
}

// A clear forgets every key whether its slots are kept or given back; keys
// added afterwards start from a fresh value.
TEST(LineHashTableTest, ClearForgetsEveryKey) {
  struct Case {
    const char* name;
    size_t keptSlots;
  };
  for (const Case& c : {Case{"slots kept", 1 << 20}, Case{"slots given back", 0}}) {
    SCOPED_TRACE(c.name);
    HashCounts table;
    for (uint64_t key = 0; key < 1000; ++key) table.FindOrAdd(key * 7919) = 5;
    table.Clear(c.keptSlots);
    EXPECT_EQ(table.Size(), 0u);
    for (uint64_t key = 0; key < 1000; ++key) EXPECT_FALSE(table.Contains(key * 7919));
    size_t visits = 0;
    table.ForEach([&visits](uint64_t, uint32_t) { ++visits; });
    EXPECT_EQ(visits, 0u);
    bool added = false;
    EXPECT_EQ(table.FindOrAdd(7919, &added), 0u);
    EXPECT_TRUE(added);
    EXPECT_EQ(table.Size(), 1u);
  }
}

// Keys removed one by one among crowding keys (runs that wrap past the last
// slot, keys whose own slot lies before the hole and after it): every key
// left stays found with its value, every key removed is gone, and keys are
// added again into the room; checked against a map after each step.
TEST(LineHashTableTest, RemovedKeysLeaveEveryOtherKeyReachable) {
  std::vector<uint64_t> keys = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  for (uint64_t index = 1; index <= 200; ++index) keys.push_back(index << 40);
  for (uint64_t index = 0; index < 200; ++index) keys.push_back(0xFFFF000000000000ull | index);
  for (uint64_t index = 0; index < 200; ++index) keys.push_back(index * 0x9E3779B97F4A7C15ull);

  HashCounts table;
  std::map<uint64_t, uint32_t> expected;
  uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int step = 0; step < 6000; ++step) {
    const uint64_t key = keys[next() % keys.size()];
    if (next() % 3 == 0) {
      EXPECT_EQ(table.Erase(key), expected.erase(key) == 1) << key;
    } else {
      table.FindOrAdd(key) = static_cast<uint32_t>(step);
      expected[key] = static_cast<uint32_t>(step);
    }
    if (step % 500 != 0) continue;
    ASSERT_EQ(table.Size(), expected.size()) << step;
    for (const uint64_t any : keys) {
      const auto found = expected.find(any);
      const uint32_t* value = table.Find(any);
      ASSERT_EQ(value != nullptr, found != expected.end()) << step << " " << any;
      if (value != nullptr) {
        EXPECT_EQ(*value, found->second) << any;
      }
    }
  }
  for (const uint64_t key : keys) {
    EXPECT_EQ(table.Erase(key), expected.erase(key) == 1);
  }
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(table.Erase(keys[0]));
}

// The same path hash under two kind codes is two keys.
TEST(LineHashTableTest, LineKeysDifferByKindCode) {
  KeyCounts table;
  ++table.FindOrAdd(LineKey{42, 1000});
  ++table.FindOrAdd(LineKey{42, 1000});
  ++table.FindOrAdd(LineKey{42, 22000});
  ASSERT_NE(table.Find(LineKey{42, 1000}), nullptr);
  EXPECT_EQ(*table.Find(LineKey{42, 1000}), 2u);
  ASSERT_NE(table.Find(LineKey{42, 22000}), nullptr);
  EXPECT_EQ(*table.Find(LineKey{42, 22000}), 1u);
  EXPECT_EQ(table.Find(LineKey{42, 1001}), nullptr);
  EXPECT_EQ(table.Find(LineKey{43, 1000}), nullptr);
}

}  // namespace
}  // namespace Vexo::Controller
