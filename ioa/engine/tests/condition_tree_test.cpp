/*
 * Checks ParseConditionExpression and its trees: the shape and cost each text gets, depth and
 * height, which texts fail, the ids recorded while parsing, and how Evaluate orders and
 * short-circuits its questions. Shape prints a tree in evaluation order, and RecordingResults
 * answers from a table while logging every question.
 */
#include "ioa/engine/condition_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace Vexo::Ioa {
namespace {

// The tree as text, children in evaluation order: binary nodes in
// parentheses, '!' before its child.
std::string Shape(const NodeBase& node) {
  // Any node that is not a leaf must be a NodeOper, as the reference dynamic_cast throws
  // otherwise; '!' has only a first child.
  if (const auto* leaf = dynamic_cast<const NodeRule*>(&node)) return std::to_string(leaf->ConditionId());
  const auto& oper = dynamic_cast<const NodeOper&>(node);
  if (oper.Operator() == '!') return "!" + Shape(oper.First());
  return "(" + Shape(oper.First()) + oper.Operator() + Shape(*oper.Second()) + ")";
}

// Answers conditions from a table and records the order in which they were asked.
class RecordingResults final : public IConditionResults {
 public:
  explicit RecordingResults(std::map<uint32_t, bool> results) : m_results(std::move(results)) {}
  bool EvaluateCondition(uint32_t conditionId) override {
    asked.push_back(conditionId);
    // operator[] answers false for an id missing from the table.
    return m_results[conditionId];
  }
  std::vector<uint32_t> asked;

 private:
  std::map<uint32_t, bool> m_results;
};

struct ShapeCase {
  std::string_view text;
  ConditionCostMap costs;
  std::string shape;
  uint32_t cost;
};

TEST(ConditionTreeTest, BuildsCheapestFirstWithPrecedenceAndLeftAssociation) {
  const ConditionCostMap ascending = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  // & takes its cheaper child's cost and | the sum, with the cheaper child first: 1|2&3 costs 1 +
  // min(2, 3) = 3, and 12&(7|!9) costs min(20, 1 + 500) = 20.
  const ShapeCase cases[] = {
      // clang-format off
      {"1&2&3", ascending, "((1&2)&3)", 1},
      {"1|2&3", ascending, "(1|(2&3))", 3},
      {"!1&2", ascending, "(!1&2)", 1},
      {"!(1&2)", ascending, "!(1&2)", 1},
      {"3&(1|2)", ascending, "(3&(1|2))", 3},       // & keeps the cheaper child's cost
      {"4|3|2|1", ascending, "(1|(2|(3|4)))", 10},  // the left-grown chain goes second: | sums
      {"1&2", {{1, 100}, {2, 1}}, "(2&1)", 1},
      {"1|2", {{1, 100}, {2, 1}}, "(2|1)", 101},
      {"1&2", {{1, 5}, {2, 5}}, "(2&1)", 5},         // equal cost and depth: the right operand first
      {"(1&2)|3", {{1, 5}, {2, 5}, {3, 5}}, "(3|(2&1))", 10},  // equal cost: the shallower first
      {"((1", ascending, "1", 1},                    // an unclosed '(' is dropped
      {"(((2)))", ascending, "2", 2},
      {"12&(7|!9)", {{12, 20}, {7, 1}, {9, 500}}, "(12&(7|!9))", 20},
      // clang-format on
  };
  for (const ShapeCase& c : cases) {
    std::unique_ptr<NodeBase> tree = ParseConditionExpression(c.text, c.costs);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(Shape(*tree), c.shape) << c.text;
    EXPECT_EQ(tree->Cost(), c.cost) << c.text;
  }
}

TEST(ConditionTreeTest, DepthCountsTheFirstChildOnly) {
  const ConditionCostMap costs = {{1, 1}, {2, 9}, {3, 9}};
  std::unique_ptr<NodeBase> tree = ParseConditionExpression("1&(2|3)", costs);
  ASSERT_TRUE(tree);
  // Equal costs put the right operand 3 first; depth follows first children only (root, leaf 1)
  // giving 2, height the longest path (root, | node, leaf) giving 3.
  EXPECT_EQ(Shape(*tree), "(1&(3|2))");
  EXPECT_EQ(tree->Depth(), 2u);  // the leaf 1 goes first
  EXPECT_EQ(tree->Height(), 3u);
}

TEST(ConditionTreeTest, MalformedTextsYieldNoTree) {
  const ConditionCostMap costs = {{1, 1}, {2, 2}, {3, 0}};
  // Spaces, doubled or dangling operators, double negation, empty or unmatched parentheses, a
  // digit before '(' or a letter, a minus, id 4 absent, id 3 of cost 0, numbers beyond 32 bits.
  for (std::string_view text :
       {"",  "1)",   "(1))", "1 & 2", "1&&2", "1!2", "!!1",           "!!",        "&1", "|1", "1&", "1|", "!", "()",
        "(", "1(2)", "1a",   "-1",    "1&3",  "1&4", "99999999999&1", "4294967297"}) {
    EXPECT_FALSE(ParseConditionExpression(text, costs)) << text;
  }
}

TEST(ConditionTreeTest, UsedConditionsAreRecordedBeforeTheyAreChecked) {
  const ConditionCostMap costs = {{1, 1}, {2, 2}};
  std::vector<uint32_t> used;
  // Ids are recorded in text order with repeats; on failure the record ends with the refused id,
  // 7.
  EXPECT_TRUE(ParseConditionExpression("1&2|1", costs, &used));
  EXPECT_EQ(used, (std::vector<uint32_t>{1, 2, 1}));
  used.clear();
  EXPECT_FALSE(ParseConditionExpression("1&7&2", costs, &used));
  EXPECT_EQ(used, (std::vector<uint32_t>{1, 7}));
}

TEST(ConditionTreeTest, EvaluationShortCircuitsCheapestFirst) {
  const ConditionCostMap costs = {{1, 100}, {2, 1}};
  // Condition 2, cheaper, is asked first: & stops when it is false, | when it is true.
  std::unique_ptr<NodeBase> both = ParseConditionExpression("1&2", costs);
  std::unique_ptr<NodeBase> either = ParseConditionExpression("1|2", costs);
  ASSERT_TRUE(both && either);

  RecordingResults secondFalse({{1, true}, {2, false}});
  EXPECT_FALSE(both->Evaluate(secondFalse));
  EXPECT_EQ(secondFalse.asked, std::vector<uint32_t>{2});

  RecordingResults secondTrue({{1, false}, {2, true}});
  EXPECT_TRUE(either->Evaluate(secondTrue));
  EXPECT_EQ(secondTrue.asked, std::vector<uint32_t>{2});

  RecordingResults neither({{1, false}, {2, false}});
  EXPECT_FALSE(either->Evaluate(neither));
  EXPECT_EQ(neither.asked, (std::vector<uint32_t>{2, 1}));
}

TEST(ConditionTreeTest, EvaluatesEveryCombinationLikeTheFormula) {
  const ConditionCostMap costs = {{1, 3}, {2, 1}, {3, 2}};
  std::unique_ptr<NodeBase> tree = ParseConditionExpression("1&(2|!3)|!1&3", costs);
  ASSERT_TRUE(tree);
  for (int bits = 0; bits < 8; ++bits) {
    const bool a = bits & 1;
    const bool b = bits & 2;
    const bool c = bits & 4;
    RecordingResults results({{1, a}, {2, b}, {3, c}});
    EXPECT_EQ(tree->Evaluate(results), (a && (b || !c)) || (!a && c)) << bits;
  }
}

TEST(ConditionTreeTest, TreesTallerThanTheLimitAreRefused) {
  const ConditionCostMap costs = {{1, 1}};
  // A chain of n '&' operators grows left to height n + 1, so kMaxConditionTreeHeight - 1
  // operators sit exactly at the limit.
  auto chain = [](size_t operators) {
    std::string text = "1";
    for (size_t i = 0; i < operators; ++i) text += "&1";
    return text;
  };
  std::unique_ptr<NodeBase> tallest = ParseConditionExpression(chain(kMaxConditionTreeHeight - 1), costs);
  ASSERT_TRUE(tallest);
  EXPECT_EQ(tallest->Height(), kMaxConditionTreeHeight);
  RecordingResults allTrue({{1, true}});
  EXPECT_TRUE(tallest->Evaluate(allTrue));
  EXPECT_FALSE(ParseConditionExpression(chain(kMaxConditionTreeHeight), costs));
  // Deep parentheses alone build no height.
  EXPECT_TRUE(ParseConditionExpression(std::string(5000, '(') + "1" + std::string(5000, ')'), costs));
}

}  // namespace
}  // namespace Vexo::Ioa
