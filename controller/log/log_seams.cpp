#include "controller/log/log_seams.h"

#include <atomic>

#include "controller/log/log_trace.h"
#include "controller/rules/deep_hardening_config.h"

namespace Vexo::Controller {

namespace {

std::atomic<ProcessSessionSources*> g_sessionSources{nullptr};

}  // namespace

ProcessSessionSources* InstallProcessSessionSources(ProcessSessionSources* sources) {
  return g_sessionSources.exchange(sources);
}

ProcessSessionSources& TheProcessSessionSources() {
  static ProcessSessionSources none;
  ProcessSessionSources* sources = g_sessionSources.load();
  return sources != nullptr ? *sources : none;
}

uint64_t ResolveLogProcessUid(uint64_t processKey) {
  ProcessSessionSources& sources = TheProcessSessionSources();
  if (!sources.HasUidCache()) {
    TraceLogNotBuilt("ResolveLogProcessUid: no pid-to-uid cache");
    return 0;
  }
  return sources.ResolveProcessUid(processKey);
}

std::u16string DeepHardeningVersion() { return GetLoggedDeepHardeningVersion(); }

std::u16string DeepHardeningRuleText(uint32_t detectionCode) { return GetDeepHardeningRuleText(detectionCode); }

bool EvaluateObjectTrust(COperationInfoBase&) {
  TraceLogNotBuilt("EvaluateObjectTrust: the trust evaluator");
  return false;
}

}  // namespace Vexo::Controller
