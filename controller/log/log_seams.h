// What the log writers ask of layers that are not built yet. Each answers
// the neutral value written beside it and says in a trace that it did
// nothing.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

class COperationInfoBase;

// The process uid of a process key (the pid-to-uid cache); 0.
uint64_t ResolveLogProcessUid(uint64_t processKey);
// The deep-hardening version and the rule text of a detection code; empty.
std::u16string DeepHardeningVersion();
std::u16string DeepHardeningRuleText(uint32_t detectionCode);

// The process session block of a line (process tree, session-id table,
// history values); zeros.
struct ProcessSessionValues {
  uint32_t threadValue = 0;
  uint32_t treeId = 0;
  uint16_t sessionShortId = 0;
};
ProcessSessionValues GetProcessSessionValues(COperationInfoBase& operation);

// The customer process exclusions for a line kind (IsCustomerProcessExcluded
// of the operation records); kept for writers that still call it by this name.
bool IsCustomerProcessExcludedForLine(COperationInfoBase& operation, int32_t lineKind);

// The value text of a registry target: GetRegistryValueText of the operation
// with mode 0 (built in log_accessors.cpp).
std::u16string RegistryValueText(COperationInfoBase& operation);

// The state-gated feature switches of the operation acts (IsFeatureEnabledForKind
// of a record state); false.
bool IsStateFeatureEnabled(uint8_t recordState);

}  // namespace Vexo::Controller
