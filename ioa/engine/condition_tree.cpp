/*
 * Compiles condition texts into trees with an operator-stack parser: ids become NodeRule leaves on
 * an operand stack, and BuildOperatorNode folds waiting operators into NodeOper nodes when
 * precedence or a ')' calls for it. Each node fixes its cost, depth and height when built, so the
 * parser can order children and refuse trees that are too tall.
 */
#include "ioa/engine/condition_tree.h"

#include <algorithm>
#include <limits>

namespace Vexo::Ioa {

namespace {

using Operands = std::vector<std::unique_ptr<NodeBase>>;
using Operators = std::vector<char>;

// Decides when waiting operators are folded: '!' binds tightest, then '&', then '|'; '(' has 0, so
// no operator ever folds past it.
int Precedence(char operatorCharacter) {
  switch (operatorCharacter) {
    case '!':
      return 3;
    case '&':
      return 2;
    case '|':
      return 1;
    default:
      return 0;  // '('
  }
}

// Clamps at the uint32 maximum instead of wrapping, so an '|' of two huge costs still sorts as the
// most expensive.
uint32_t SaturatingSum(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

// Removes the top operator and, unless it is '(', replaces its operands on
// the operand stack by one operator node. The cheaper child goes first; on
// equal cost the shallower; on equal cost and depth the right operand.
// False when the operator lacks operands or the tree grows too tall.
bool BuildOperatorNode(Operands& operands, Operators& operators, char& removed) {
  removed = operators.back();
  operators.pop_back();
  if (removed == '(') return true;

  const size_t needed = removed == '!' ? 1 : 2;
  if (operands.size() < needed) return false;
  std::unique_ptr<NodeBase> right = std::move(operands.back());
  operands.pop_back();

  std::unique_ptr<NodeBase> first;
  std::unique_ptr<NodeBase> second;
  uint32_t cost = 0;
  if (removed == '!') {
    first = std::move(right);
    cost = first->Cost();
  } else {
    std::unique_ptr<NodeBase> left = std::move(operands.back());
    operands.pop_back();
    const bool leftFirst =
        left->Cost() < right->Cost() || (left->Cost() == right->Cost() && left->Depth() < right->Depth());
    first = leftFirst ? std::move(left) : std::move(right);
    second = leftFirst ? std::move(right) : std::move(left);
    // An '&' costs its cheaper child and an '|' the sum of both; children of cost 3 and 5 give 3
    // for '&' and 8 for '|'.
    cost = removed == '&' ? std::min(first->Cost(), second->Cost()) : SaturatingSum(first->Cost(), second->Cost());
  }
  auto node = std::make_unique<NodeOper>(removed, cost, std::move(first), std::move(second));
  // The check runs after the node is built, so a single node past the limit fails the whole parse.
  if (node->Height() > kMaxConditionTreeHeight) return false;
  operands.push_back(std::move(node));
  return true;
}

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

}  // namespace

// Depth follows only the first (cheaper) child, while height takes the taller of both children; a
// '!' has no second child, which counts as 0.
NodeOper::NodeOper(char operatorCharacter, uint32_t cost, std::unique_ptr<NodeBase> first,
                   std::unique_ptr<NodeBase> second)
    : NodeBase(cost, first->Depth() + 1,
               // clang-format off
               std::max(first->Height(), second ? second->Height() : 0) + 1),
      m_operator(operatorCharacter),
      m_first(std::move(first)),
      // clang-format on
      m_second(std::move(second)) {}

bool NodeOper::Evaluate(IConditionResults& results) const {
  switch (m_operator) {
    case '!':
      return !m_first->Evaluate(results);
    case '&':
      // The first child, the cheaper one, settles the result alone when it is false for '&' or
      // true for '|'.
      return m_first->Evaluate(results) && m_second->Evaluate(results);
    case '|':
      return m_first->Evaluate(results) || m_second->Evaluate(results);
    default:
      return false;
  }
}

std::unique_ptr<NodeBase> ParseConditionExpression(std::string_view text, const ConditionCostMap& costs,
                                                   std::vector<uint32_t>* usedConditions) {
  Operands operands;
  Operators operators;
  uint32_t openParentheses = 0;
  char removed = 0;

  for (size_t i = 0; i < text.size();) {
    const char character = text[i];
    if (IsDigit(character)) {
      uint64_t id = 0;
      bool tooLarge = false;
      for (; i < text.size() && IsDigit(text[i]); ++i) {
        id = id * 10 + static_cast<uint64_t>(text[i] - '0');
        // tooLarge stays set once the value passes 32 bits, so later digits that wrap the 64-bit
        // accumulator cannot clear it.
        tooLarge = tooLarge || id > std::numeric_limits<uint32_t>::max();
      }
      // An id beyond 32 bits names no condition.
      if (tooLarge) return nullptr;
      if (usedConditions != nullptr) usedConditions->push_back(static_cast<uint32_t>(id));
      const auto cost = costs.find(static_cast<uint32_t>(id));
      // The id was already appended to usedConditions, so a failed parse still reports it.
      if (cost == costs.end() || cost->second == 0) return nullptr;
      operands.push_back(std::make_unique<NodeRule>(cost->second, static_cast<uint32_t>(id)));
      continue;
    }

    ++i;
    switch (character) {
      case '&':
      case '|':
      case '!':
        // Folding operators of equal or higher precedence makes '&' and '|' left-associative; a
        // '!' right after '!' folds the earlier one before it has an operand, which fails.
        while (!operators.empty() && Precedence(operators.back()) >= Precedence(character)) {
          if (!BuildOperatorNode(operands, operators, removed)) return nullptr;
        }
        operators.push_back(character);
        break;
      case '(':
        operators.push_back(character);
        ++openParentheses;
        break;
      case ')':
        if (openParentheses == 0) return nullptr;
        // Folds until the matching '(' itself is removed; openParentheses ensures one is on the
        // stack.
        do {
          if (!BuildOperatorNode(operands, operators, removed)) return nullptr;
        } while (removed != '(');
        --openParentheses;
        break;
      default:
        return nullptr;
    }
  }

  // Whatever is left is reduced; a '(' never closed is simply dropped.
  while (!operators.empty()) {
    if (!BuildOperatorNode(operands, operators, removed)) return nullptr;
  }
  // The empty text leaves no operand, and operands with no operator between them, as in "1(2)",
  // leave two.
  if (operands.size() != 1) return nullptr;
  return std::move(operands.back());
}

}  // namespace Vexo::Ioa
