// Condition expression trees. A rule's condition is a short text of condition
// ids and the operators '!', '&' and '|' with parentheses, such as
// "12&(7|!9)". It is compiled into a tree of NodeRule leaves (one condition
// each) and NodeOper inner nodes; every binary node evaluates its cheaper
// child first and stops as soon as the answer is known.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace Vexo::Ioa {

// Condition id -> the cost of its value. Ids with cost 0 cannot be used.
using ConditionCostMap = std::map<uint32_t, uint32_t>;

// How a tree asks for the result of one condition during an evaluation.
class IConditionResults {
 public:
  virtual bool EvaluateCondition(uint32_t conditionId) = 0;

 protected:
  ~IConditionResults() = default;
};

class NodeBase {
 public:
  NodeBase(const NodeBase&) = delete;
  NodeBase& operator=(const NodeBase&) = delete;
  virtual ~NodeBase() = default;

  virtual bool Evaluate(IConditionResults& results) const = 0;

  uint32_t Cost() const { return m_cost; }
  // A leaf has depth 1; an operator node its first child's depth plus 1.
  uint32_t Depth() const { return m_depth; }
  // The number of nodes on the longest path down (bounds evaluation's
  // recursion).
  uint32_t Height() const { return m_height; }

 protected:
  NodeBase(uint32_t cost, uint32_t depth, uint32_t height) : m_cost(cost), m_depth(depth), m_height(height) {}

 private:
  uint32_t m_cost;
  uint32_t m_depth;
  uint32_t m_height;
};

class NodeRule final : public NodeBase {
 public:
  NodeRule(uint32_t cost, uint32_t conditionId) : NodeBase(cost, 1, 1), m_conditionId(conditionId) {}

  bool Evaluate(IConditionResults& results) const override { return results.EvaluateCondition(m_conditionId); }
  uint32_t ConditionId() const { return m_conditionId; }

 private:
  uint32_t m_conditionId;
};

class NodeOper final : public NodeBase {
 public:
  // `second` is null for '!'.
  NodeOper(char operatorCharacter, uint32_t cost, std::unique_ptr<NodeBase> first, std::unique_ptr<NodeBase> second);

  bool Evaluate(IConditionResults& results) const override;

  char Operator() const { return m_operator; }
  const NodeBase& First() const { return *m_first; }
  const NodeBase* Second() const { return m_second.get(); }

 private:
  char m_operator;
  std::unique_ptr<NodeBase> m_first;
  std::unique_ptr<NodeBase> m_second;
};

// Trees taller than this are refused: evaluation recurses once per level,
// and a rule's condition never comes near it.
inline constexpr uint32_t kMaxConditionTreeHeight = 1024;

// Compiles a condition text. Every id is appended to `usedConditions` (when
// given) in text order, before it is checked. No tree for a text that does
// not parse: an unknown character (blanks included), an unmatched ')', an id
// without a cost or of cost 0, an operator without its operands ('!' after
// '!', a leading binary operator), operands left over, the empty text, or a
// tree taller than kMaxConditionTreeHeight.
std::unique_ptr<NodeBase> ParseConditionExpression(std::string_view text, const ConditionCostMap& costs,
                                                   std::vector<uint32_t>* usedConditions = nullptr);

}  // namespace Vexo::Ioa
