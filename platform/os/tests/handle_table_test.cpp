#include "platform/os/handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace Vexo::Os::Detail {
namespace {

// An entry that owns memory, so that a slot left holding it shows under the
// address sanitizer.
struct Owned {
  std::unique_ptr<std::string> text;
};

// Handles are multiples of 4 given out in turn; `first` places them anywhere
// on the table's ring of buckets.
std::vector<uintptr_t> Values(uintptr_t first, size_t count, uintptr_t stride) {
  std::vector<uintptr_t> values(count);
  for (size_t i = 0; i < count; ++i) {
    values[i] = first + stride * i;
  }
  return values;
}

// Every value still held is found with its own entry, every removed one is
// not, whatever the order of removal (runs that wrap around the end of the
// buckets, holes moved back over entries of other homes).
TEST(HandleTableTest, EntriesAreFoundUntilRemovedInAnyOrder) {
  struct Case {
    const char* name;
    uintptr_t first;
    size_t count;
    uintptr_t stride;                 // 4: handles in turn; 64: one home in a table of 16
    std::vector<size_t> removeOrder;  // empty: shuffled
  };
  std::vector<size_t> backwards(40);
  std::iota(backwards.rbegin(), backwards.rend(), 0);
  const Case cases[] = {
      {"in turn", 0x1000, 40, 4, {}},
      {"backwards", 0x1000, 40, 4, backwards},
      {"wrapping the buckets' end", 0x1000 + 4 * 13, 7, 4, {0, 3, 6, 1, 5, 2, 4}},
      {"colliding homes", 0x1000, 8, 64, {2, 0, 7, 5, 1, 3, 6, 4}},
      {"shuffled", 0x7FF0, 300, 4, {}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleTable<Owned> table;
    const std::vector<uintptr_t> values = Values(c.first, c.count, c.stride);
    for (uintptr_t value : values) {
      table.Add(value, Owned{std::make_unique<std::string>(std::to_string(value))});
    }
    std::vector<size_t> order = c.removeOrder;
    if (order.empty()) {
      order.resize(values.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), random);
    }
    std::vector<bool> removed(values.size(), false);
    for (size_t index : order) {
      ASSERT_TRUE(table.Remove(values[index]));
      EXPECT_FALSE(table.Remove(values[index]));
      removed[index] = true;
      for (size_t i = 0; i < values.size(); ++i) {
        Owned* found = table.Find(values[i]);
        if (removed[i]) {
          ASSERT_EQ(found, nullptr) << values[i];
        } else {
          ASSERT_NE(found, nullptr) << values[i];
          EXPECT_EQ(*found->text, std::to_string(values[i]));
        }
      }
    }
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Find(c.first), nullptr);
  }
}

// An entry stays where it is while other handles come and go (the table grows
// and reuses the slots of closed handles).
TEST(HandleTableTest, AnEntryStaysPutWhileOthersComeAndGo) {
  HandleTable<Owned> table;
  Owned& kept = table.Add(0x1000, Owned{std::make_unique<std::string>("kept")});
  uintptr_t next = 0x1004;
  for (int round = 0; round < 5; ++round) {
    std::vector<uintptr_t> opened;
    for (int i = 0; i < 50; ++i, next += 4) {
      table.Add(next, Owned{std::make_unique<std::string>("other")});
      opened.push_back(next);
    }
    for (uintptr_t value : opened) {
      ASSERT_TRUE(table.Remove(value));
    }
    ASSERT_EQ(table.Find(0x1000), &kept);
    EXPECT_EQ(*kept.text, "kept");
  }
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find(0), nullptr);
}

// An entry added empty is made fresh in its slot, also in the slot of a
// closed handle, and is filled there and found like any other.
TEST(HandleTableTest, AnEmptyEntryIsMadeFreshWhereTheTableHoldsIt) {
  HandleTable<Owned> table;
  for (uintptr_t value = 0x1000; value < 0x1000 + 4 * 20; value += 4) {
    table.Add(value, Owned{std::make_unique<std::string>("closed")});
  }
  for (uintptr_t value = 0x1000; value < 0x1000 + 4 * 20; value += 4) {
    ASSERT_TRUE(table.Remove(value));
  }
  for (uintptr_t value = 0x2000; value < 0x2000 + 4 * 30; value += 4) {
    Owned& added = table.AddEmpty(value);
    ASSERT_EQ(added.text, nullptr) << value;
    added.text = std::make_unique<std::string>(std::to_string(value));
  }
  EXPECT_EQ(table.Size(), 30u);
  for (uintptr_t value = 0x2000; value < 0x2000 + 4 * 30; value += 4) {
    Owned* found = table.Find(value);
    ASSERT_NE(found, nullptr) << value;
    EXPECT_EQ(*found->text, std::to_string(value));
  }
  EXPECT_EQ(table.Find(0x1000), nullptr);
}

}  // namespace
}  // namespace Vexo::Os::Detail
