/*
 * Routes the controller's process-history questions to one hooks object. The atomic pointer holds
 * the installed object, and ProcessHistory falls back to a built-in default that answers "unknown"
 * to every query and writes an information trace. FindProcessUser goes through the virtual
 * FindProcess, so a subclass that overrides only FindProcess also answers the user question.
 */
#include "controller/util/system/process_history_hooks.h"

#include <atomic>
#include <utility>

#include "controller/util/common/util_trace.h"

namespace Vexo::Controller {
namespace {

ProcessHistoryHooks g_default;
// Null stands for the default. Install and lookup pair release with acquire, so a thread that
// loads the pointer sees the object as it was built before it was installed.
std::atomic<ProcessHistoryHooks*> g_installed{nullptr};

}  // namespace

bool ProcessHistoryHooks::FindProcess(IVexoInterface* /*serviceProvider*/, uint32_t processId,
                                      HistoryProcessFacts& /*facts*/) {
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "ProcessHistory.FindProcess({}): no process-history access is installed; process unknown",
                      processId);
  return false;
}

bool ProcessHistoryHooks::FindProcessUser(IVexoInterface* serviceProvider, uint32_t processId,
                                          std::u16string& userName) {
  HistoryProcessFacts facts;
  // A found object that is not available counts as no user, and userName is then left untouched.
  if (!FindProcess(serviceProvider, processId, facts) || !facts.available) return false;
  userName = std::move(facts.userName);
  return true;
}

bool ProcessHistoryHooks::QueryProcessProperty(IVexoInterface* /*serviceProvider*/, uint32_t processId, uint32_t code) {
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "ProcessHistory.QueryProcessProperty({}, {}): no process-history access is installed", processId,
                      code);
  return false;
}

ProcessHistoryHooks* InstallProcessHistoryHooks(ProcessHistoryHooks* hooks) {
  return g_installed.exchange(hooks, std::memory_order_acq_rel);
}

ProcessHistoryHooks& ProcessHistory() {
  ProcessHistoryHooks* hooks = g_installed.load(std::memory_order_acquire);
  // The default is a namespace-scope object, so a reference to it stays valid for the whole
  // program.
  return hooks != nullptr ? *hooks : g_default;
}

}  // namespace Vexo::Controller
