/*
 * Decides the analysis flag byte from the caller's request and the configuration manager's bool
 * item. When that item is false, a fallback item of the initialisation store decides.
 */
#include "controller/util/config/analysis_enabled.h"

#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"
#include "managers/controller_hooks.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kAnalysisEnabledItem = 0x0400902B;
constexpr uint32_t kItemAnalysisFallback = 0x01012009;

}  // namespace

void ResolveAnalysisEnabled(uint8_t& analysisFlag, bool enable) {
  if (!enable) {
    analysisFlag = 0;
    return;
  }
  CConfigMgrPLG* manager = ConfigManagerInstance();
  if (manager == nullptr || !manager->IsReady()) {
    analysisFlag = 1;
    return;
  }
  bool enabled = false;
  // The cached value is tried only for an item the manager caches, and a failed cached read still
  // falls back to the store.
  const bool read = (CConfigMgrPLG::IsCached(kAnalysisEnabledItem) &&
                     Succeeded(manager->GetCachedBool(kAnalysisEnabledItem, &enabled))) ||
                    Succeeded(GetConfigBool(manager->Store(), 0, kAnalysisEnabledItem, &enabled));
  // An unreadable item counts as enabled, the same as a true one.
  if (!read || enabled) {
    analysisFlag = 1;
    return;
  }
  uint32_t fallback = 1;
  const VexoPtr<IConfigurable> initStore = CoreHooks().GetInitConfigurationObject();
  if (initStore == nullptr || Failed(GetConfigUIntValue(initStore.get(), kItemAnalysisFallback, &fallback))) {
    fallback = 1;
  }
  analysisFlag = fallback != 0 ? 1 : 0;
}

}  // namespace Vexo::Controller
