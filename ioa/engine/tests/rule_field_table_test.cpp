/*
 * Checks the static rule-field table in three ways: its size and its first and last stored rows,
 * the exact columns of selected rows found by id, and rules that must hold across every row.
 * RuleFieldTable gives all rows as a span in stored order. FindRuleField gives a pointer to the
 * row of an id, or null when no row has that id.
 */
#include "ioa/engine/rule_field_table.h"

#include <gtest/gtest.h>

#include <set>

namespace Vexo::Ioa {
namespace {

TEST(RuleFieldTableTest, RowsInStoredOrder) {
  const std::span<const RuleField> table = RuleFieldTable();
  // The first stored row is id 3 although id 1 exists, so stored order is not ascending id order.
  ASSERT_EQ(table.size(), 101u);
  EXPECT_EQ(table.front().id, 3u);
  EXPECT_EQ(table.front().name, u"ParentPath");
  EXPECT_EQ(table.back().id, 5026u);
  EXPECT_EQ(table.back().name, u"ChildPid");
}

// One expected row: every column FindRuleField must return for the id. kComputedField in fieldCode
// marks a computed row.
struct RowCase {
  uint32_t id;
  std::u16string_view name;
  ValueType type;
  uint32_t fieldCode;
  uint32_t cost;
  bool side;
};

TEST(RuleFieldTableTest, FindsRows) {
  // Ids 2 and 5002 carry identical columns apart from the id. Several rows have an empty name,
  // which is a legitimate table value.
  const RowCase cases[] = {
      {3, u"ParentPath", ValueType::Text, 7, 20, true},
      {5003, u"ChildPath", ValueType::Text, 9, 20, true},
      {1, u"CommandLine", ValueType::Text, 10, 100, false},
      {2, u"LoggedUser", ValueType::Text, 22, 20, true},
      {5002, u"LoggedUser", ValueType::Text, 22, 20, true},
      {67, u"HttpMethod", ValueType::UInt8, 174, 1, false},
      {13, u"ErrorCode", ValueType::Int32, 137, 1, false},
      {17, u"", ValueType::UInt32, 146, 1, false},
      {29, u"BytesSend", ValueType::UInt64, 160, 1, false},
      {5, u"FileExt", ValueType::Text, kComputedField, 21, true},
      {24, u"IsExternalPath", ValueType::Bool, kComputedField, 500, true},
      {90, u"SessionID", ValueType::UInt16, kComputedField, 2, false},
      {7, u"", ValueType::TagSet, kComputedField, 100, true},
      {63, u"", ValueType::UInt32, kComputedField, 100, true},
  };
  for (const RowCase& c : cases) {
    const RuleField* row = FindRuleField(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(row->name, c.name) << c.id;
    EXPECT_EQ(row->type, c.type) << c.id;
    EXPECT_EQ(row->fieldCode, c.fieldCode) << c.id;
    EXPECT_EQ(row->cost, c.cost) << c.id;
    EXPECT_EQ(row->side, c.side) << c.id;
  }
  // An id with no row gives null, not a default row.
  EXPECT_EQ(FindRuleField(96), nullptr);
  EXPECT_EQ(FindRuleField(5005), nullptr);  // FileExt has no other-side row
}

// Every id is stored once; every other-side row has a side-capable base row;
// every computed row (but those built apart) carries exactly the accessor of
// its type.
TEST(RuleFieldTableTest, RowsAreConsistent) {
  // insert returns false in its second member when the id was already present, which catches a
  // duplicate row.
  std::set<uint32_t> ids;
  for (const RuleField& row : RuleFieldTable()) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    // Subtracting kOtherSideOffset from an id at or above the offset must land on a base row, and
    // both rows must have side set.
    if (row.id >= kOtherSideOffset) {
      const RuleField* base = FindRuleField(row.id - kOtherSideOffset);
      ASSERT_NE(base, nullptr) << row.id;
      EXPECT_TRUE(base->side && row.side) << row.id;
    }
    const ComputedAccessor& a = row.accessor;
    // Counts the accessor pointers that are set. A computed row checked below must have exactly
    // one, matching its type.
    const int set = (a.boolean != nullptr) + (a.uint16 != nullptr) + (a.int32 != nullptr) + (a.uint32 != nullptr) +
                    (a.uint64 != nullptr) + (a.text != nullptr) + (a.tagSet != nullptr);
    // Stored rows carry no accessor, and neither do the computed rows kFieldIdCount,
    // kFieldIdIsLike and 90. Id 90 is the computed UInt16 row SessionID.
    if (!row.IsComputed() || row.id == kFieldIdCount || row.id == kFieldIdIsLike || row.id == 90) {
      EXPECT_EQ(set, 0) << row.id;
      continue;
    }
    EXPECT_EQ(set, 1) << row.id;
    switch (row.type) {
      case ValueType::Bool:
        EXPECT_NE(a.boolean, nullptr) << row.id;
        break;
      case ValueType::Int32:
        EXPECT_NE(a.int32, nullptr) << row.id;
        break;
      case ValueType::UInt32:
        EXPECT_NE(a.uint32, nullptr) << row.id;
        break;
      case ValueType::UInt64:
        EXPECT_NE(a.uint64, nullptr) << row.id;
        break;
      case ValueType::Text:
        EXPECT_NE(a.text, nullptr) << row.id;
        break;
      case ValueType::TagSet:
        EXPECT_NE(a.tagSet, nullptr) << row.id;
        break;
      // A computed row that reaches the switch with a type that has no case here fails the test.
      default:
        ADD_FAILURE() << row.id;
    }
  }
}

}  // namespace
}  // namespace Vexo::Ioa
