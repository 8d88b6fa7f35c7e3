// Condition operators: the function that compares a condition's value with
// its parameter, chosen once per condition by the operator code and the
// parameter's class.
#pragma once

#include <cstdint>

#include "ioa/engine/eval_context.h"
#include "ioa/engine/rule_param.h"
#include "ioa/engine/rule_value.h"

namespace Vexo::Ioa {

using OperatorFunction = bool (*)(IEvalContext& context, const CParam& parameter, CIValue& value);

// Operator codes (the operator word less the case bit).
enum OperatorCode : uint32_t {
  kOperatorEquals = 0,       // numbers, bool, texts, lists, regex (whole text), second value
  kOperatorEndsWith = 1,     // texts
  kOperatorStartsWith = 2,   // texts
  kOperatorContains = 3,     // texts; numbers: some bit in common; tags: any; regex: some part
  kOperatorContainsAll = 4,  // text lists; numbers: every bit of the parameter; tags: all
  kOperatorGreater = 5,
  kOperatorGreaterEqual = 6,
  kOperatorLess = 7,
  kOperatorLessEqual = 8,
  kOperatorInOrder = 9,  // text lists: elements found one after another
};

// Bit of the operator word that asks for a case-sensitive comparison.
inline constexpr uint32_t kCaseSensitiveBit = 0x80;

// The operator of a code for a parameter; never null: a pair without an
// operator gives the function that always answers false. A value of a type
// that the operator cannot read also answers false.
OperatorFunction SelectOperator(uint32_t operatorCode, const CParam& parameter);

// The function that always answers false.
bool AlwaysFalse(IEvalContext& context, const CParam& parameter, CIValue& value);

}  // namespace Vexo::Ioa
