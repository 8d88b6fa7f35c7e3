#include "controller/log/split_key_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace Vexo::Controller {
namespace {

using SeenTimes = SplitKeyTable<uint32_t, 6, 3, 4>;

// Keys that all fall in one part (equal low bits) and keys spread over every
// part: each keeps its own value through additions, growths and removals,
// and the size and the visit agree with a plain map.
TEST(SplitKeyTableTest, KeepsEveryKeyThroughGrowthAndRemoval) {
  std::vector<uint64_t> keys = {0, 1, 63, 64, UINT64_MAX};
  for (uint64_t index = 1; index <= 2000; ++index) keys.push_back(index << 6);  // one part
  for (uint64_t index = 0; index < 2000; ++index) keys.push_back(index * 0x9E3779B97F4A7C15ull);

  SeenTimes table;
  std::map<uint64_t, uint32_t> expected;
  uint32_t time = 0;
  for (const uint64_t key : keys) {
    bool added = false;
    table.FindOrAdd(key, &added) = ++time;
    EXPECT_EQ(added, expected.count(key) == 0) << key;
    expected[key] = time;
  }
  // Every third key goes; removing one twice or one never added fails.
  for (size_t index = 0; index < keys.size(); index += 3) {
    const bool kept = expected.erase(keys[index]) == 1;
    EXPECT_EQ(table.Erase(keys[index]), kept) << keys[index];
  }
  EXPECT_FALSE(table.Erase(0));
  EXPECT_FALSE(table.Erase(2));

  EXPECT_EQ(table.Size(), expected.size());
  for (const auto& [key, value] : expected) {
    const uint32_t* found = table.Find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, value) << key;
  }
  EXPECT_EQ(table.Find(0), nullptr);
  std::map<uint64_t, uint32_t> visited;
  table.ForEach([&visited](uint64_t key, uint32_t value) { EXPECT_TRUE(visited.emplace(key, value).second); });
  EXPECT_EQ(visited, expected);

  // A key seen again keeps its slot and takes the new value.
  bool added = true;
  table.FindOrAdd(1, &added) = 7;
  EXPECT_FALSE(added);
  EXPECT_EQ(*table.Find(1), 7u);
  EXPECT_EQ(table.Size(), expected.size());
}

}  // namespace
}  // namespace Vexo::Controller
