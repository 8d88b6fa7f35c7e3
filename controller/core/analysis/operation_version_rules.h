// The version rules applied to an operation: the facts of the operation and
// its event, the history's path of the object and the version strings of the
// object file, tested against the rule groups of the data file.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;

// The value of the first matching rule group for the operation; 0 without
// an operation, without rules or when none matches.
uint32_t MatchFileVersionRules(COperationInfoBase* operation);

}  // namespace Vexo::Controller
