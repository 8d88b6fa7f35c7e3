#include "controller/log/log_seams.h"

#include "controller/log/log_trace.h"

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

bool IsCustomerProcessExcludedForLine(COperationInfoBase&, int32_t) {
  TraceLogNotBuilt("IsCustomerProcessExcludedForLine: the customer process exclusions");
  return false;
}

std::u16string RegistryValueText(COperationInfoBase&) {
  TraceLogNotBuilt("RegistryValueText: the registry value formats");
  return {};
}

}  // namespace Vexo::Controller
