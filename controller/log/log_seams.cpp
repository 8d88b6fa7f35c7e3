#include "controller/log/log_seams.h"

#include "controller/log/log_trace.h"
#include "controller/operations/customer_exclusions.h"

namespace Vexo::Controller {

uint64_t ResolveLogProcessUid(uint64_t) {
  TraceLogNotBuilt("ResolveLogProcessUid: the pid-to-uid cache");
  return 0;
}

std::u16string DeepHardeningVersion() {
  TraceLogNotBuilt("DeepHardeningVersion: the deep-hardening settings");
  return {};
}

std::u16string DeepHardeningRuleText(uint32_t) {
  TraceLogNotBuilt("DeepHardeningRuleText: the deep-hardening rules");
  return {};
}

ProcessSessionValues GetProcessSessionValues(COperationInfoBase&) {
  TraceLogNotBuilt("GetProcessSessionValues: the process tree and the session-id table");
  return {};
}

bool IsCustomerProcessExcludedForLine(COperationInfoBase& operation, int32_t lineKind) {
  return IsCustomerProcessExcluded(operation, static_cast<uint32_t>(lineKind));
}

bool IsStateFeatureEnabled(uint8_t) {
  TraceLogNotBuilt("IsFeatureEnabledForKind: the state-gated feature switches of the operation acts");
  return false;
}

}  // namespace Vexo::Controller
