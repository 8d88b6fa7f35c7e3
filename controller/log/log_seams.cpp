/*
 * Keeps each installed seam in an atomic global. An install exchanges in the new value and returns
 * the old one. Each use loads the value once and falls back to a neutral answer while none is
 * installed.
 */
#include "controller/log/log_seams.h"

#include <atomic>

#include "controller/rules/deep_hardening_config.h"

namespace Vexo::Controller {

namespace {

std::atomic<ProcessSessionSources*> g_sessionSources{nullptr};
std::atomic<ObjectTrustEvaluator> g_objectTrustEvaluator{nullptr};
std::atomic<LogonSessionProbe> g_logonSessionProbe{nullptr};

}  // namespace

ProcessSessionSources* InstallProcessSessionSources(ProcessSessionSources* sources) {
  return g_sessionSources.exchange(sources);
}

ProcessSessionSources& TheProcessSessionSources() {
  // The default object answers false to every Has query, so callers without sources get the
  // neutral values.
  static ProcessSessionSources none;
  ProcessSessionSources* sources = g_sessionSources.load();
  return sources != nullptr ? *sources : none;
}

uint64_t ResolveLogProcessUid(uint64_t processKey) {
  // Without the controller's pid-to-uid cache (before the controller is
  // made, after it is freed) no uid is known.
  ProcessSessionSources& sources = TheProcessSessionSources();
  return sources.HasUidCache() ? sources.ResolveProcessUid(processKey) : 0;
}

std::u16string DeepHardeningVersion() { return GetLoggedDeepHardeningVersion(); }

std::u16string DeepHardeningRuleText(uint32_t detectionCode) { return GetDeepHardeningRuleText(detectionCode); }

ObjectTrustEvaluator InstallObjectTrustEvaluator(ObjectTrustEvaluator evaluator) {
  return g_objectTrustEvaluator.exchange(evaluator);
}

bool EvaluateObjectTrust(COperationInfoBase& operation) {
  // A single load means the pointer checked for null is the one called, even if another thread
  // installs a new one meanwhile.
  const ObjectTrustEvaluator evaluator = g_objectTrustEvaluator.load();
  return evaluator != nullptr && evaluator(operation);
}

LogonSessionProbe InstallLogonSessionProbe(LogonSessionProbe probe) { return g_logonSessionProbe.exchange(probe); }

void LookupLogonSession(COperationInfoBase& operation) {
  const LogonSessionProbe probe = g_logonSessionProbe.load();
  if (probe != nullptr) probe(operation);
}

}  // namespace Vexo::Controller
