#include "controller/log/ordered_key_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexo::Controller {
namespace {

struct Counted {
  uint64_t firstAddition = 0;
  uint32_t repeats = 0;
};

// The keys and repeats of a table, walked in map order, against an
// unordered map filled by the same sequence: the same entries in the same
// order, whatever the keys and however often the index grew.
TEST(OrderedKeyTableTest, WalksInTheOrderOfAnUnorderedMapOfTheSameAdditions) {
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;
  };
  std::vector<Case> cases;
  cases.push_back({"no key", {}});
  cases.push_back({"one key, repeated", {42, 42, 42}});
  Case crowding{"crowding keys with repeats", {0, 1, UINT64_MAX}};
  for (uint64_t index = 1; index <= 700; ++index) crowding.keys.push_back(index << 40);
  for (uint64_t index = 0; index < 700; ++index) crowding.keys.push_back((index % 350) << 40);
  cases.push_back(std::move(crowding));
  Case spread{"20,000 spread keys, every third repeated", {}};
  uint64_t state = 99;
  for (int index = 0; index < 20000; ++index) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    spread.keys.push_back(state);
    if (index % 3 == 0) spread.keys.push_back(spread.keys[spread.keys.size() / 2]);
  }
  cases.push_back(std::move(spread));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedKeyTable<Counted> table;
    std::unordered_map<uint64_t, Counted> model;
    for (size_t at = 0; at < c.keys.size(); ++at) {
      const uint64_t key = c.keys[at];
      const auto [entry, added] = table.FindOrAdd(key, [&] { return Counted{at, 0}; });
      const auto [modelEntry, modelAdded] = model.try_emplace(key, Counted{at, 0});
      ASSERT_EQ(added, modelAdded) << at;
      if (!added) {
        ++entry->repeats;
        ++modelEntry->second.repeats;
      }
    }
    ASSERT_EQ(table.size(), model.size());
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint32_t>>> walked;
    table.WalkInMapOrder([&](uint64_t key, const Counted& entry) {
      walked.push_back({key, {entry.firstAddition, entry.repeats}});
    });
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint32_t>>> expected;
    for (const auto& [key, entry] : model) expected.push_back({key, {entry.firstAddition, entry.repeats}});
    EXPECT_EQ(walked, expected);

    // The same after a clear that keeps the room (and one that does not).
    for (const size_t kept : {size_t{1} << 20, size_t{0}}) {
      table.Clear(kept);
      EXPECT_TRUE(table.empty());
      std::unordered_map<uint64_t, Counted> again;
      for (size_t at = 0; at < c.keys.size(); ++at) {
        table.FindOrAdd(c.keys[at], [&] { return Counted{at, 0}; });
        again.try_emplace(c.keys[at], Counted{at, 0});
      }
      std::vector<uint64_t> walkedKeys;
      table.WalkInMapOrder([&](uint64_t key, const Counted&) { walkedKeys.push_back(key); });
      std::vector<uint64_t> expectedKeys;
      for (const auto& [key, entry] : again) expectedKeys.push_back(key);
      EXPECT_EQ(walkedKeys, expectedKeys) << kept;
    }
  }
}

// An entry whose making fails leaves the table as it was; a key already
// kept never asks for its entry to be made.
TEST(OrderedKeyTableTest, AFailedAdditionLeavesTheTableAsItWas) {
  OrderedKeyTable<Counted> table;
  for (uint64_t key = 1; key <= 100; ++key) table.FindOrAdd(key, [&] { return Counted{key, 0}; });
  EXPECT_THROW(table.FindOrAdd(500, []() -> Counted { throw std::runtime_error("no room"); }), std::runtime_error);
  EXPECT_EQ(table.size(), 100u);
  const auto [entry, added] = table.FindOrAdd(7, []() -> Counted { throw std::runtime_error("not asked"); });
  EXPECT_FALSE(added);
  EXPECT_EQ(entry->firstAddition, 7u);
  std::vector<uint64_t> order;
  table.WalkInAddedOrder([&](uint64_t key, const Counted&) { order.push_back(key); });
  ASSERT_EQ(order.size(), 100u);
  for (uint64_t key = 1; key <= 100; ++key) EXPECT_EQ(order[key - 1], key);
  EXPECT_TRUE(table.FindOrAdd(500, [] { return Counted{500, 0}; }).second);
}

}  // namespace
}  // namespace Vexo::Controller
