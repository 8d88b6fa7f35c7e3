/*
 * Holds the gate state the data-control manager installs and the two queue gates that consult it.
 * GateState answers the installed state when there is one. Otherwise it answers a default whose
 * replies trace that no manager is installed. DataControlQueueGate first honours the configuration
 * switch; AnalysisDownQueueGate first requires a controller.
 */
#include "controller/util/common/queue_gates.h"

#include <atomic>

#include "controller/util/common/util_trace.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"
#include "managers/controller_hooks.h"

namespace Vexo::Controller {
namespace {

DataControlGateState g_defaultState;
std::atomic<DataControlGateState*> g_installedState{nullptr};

DataControlGateState& GateState() {
  // Acquire pairs with the acq_rel exchange, so a state's construction is visible once its pointer
  // is read.
  DataControlGateState* state = g_installedState.load(std::memory_order_acquire);
  return state != nullptr ? *state : g_defaultState;
}

}  // namespace

// Release answering 0 means no references remain.
bool ReleaseRefCounted(IVexoInterface* object) { return object != nullptr && object->Release() == 0; }

bool DataControlGateState::IsActive() {
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "DataControlQueueGate: no data-control manager is installed");
  return false;
}

bool DataControlGateState::IsAnalysisWorking() {
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "AnalysisDownQueueGate: no data-control manager is installed");
  return true;
}

DataControlGateState* InstallDataControlGateState(DataControlGateState* state) {
  return g_installedState.exchange(state, std::memory_order_acq_rel);
}

bool DataControlQueueGate() {
  CConfigMgrPLG* manager = ConfigManagerInstance();
  IConfigurable* store = manager != nullptr ? manager->Store() : nullptr;
  bool enabled = true;
  // enabled stays true without a manager or a store, or when the read fails, so only an explicit
  // false closes the gate.
  if (store != nullptr && Succeeded(GetConfigBool(store, 0, kItemDataControlQueueSwitch, &enabled)) && !enabled) {
    return false;
  }
  return GateState().IsActive();
}

bool AnalysisDownQueueGate() {
  if (!CoreHooks().ControllerExists()) return false;
  // Inverted: the default reports the analysis working, so this gate stays false until an
  // installed state says otherwise.
  return !GateState().IsAnalysisWorking();
}

}  // namespace Vexo::Controller
