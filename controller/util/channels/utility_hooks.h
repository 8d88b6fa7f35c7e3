// The controller utilities' side of the framework's seams: what the
// configuration manager asks of the log clock and the filter-variable
// channel. The controller's initialiser installs it as the `utilities`
// member of the framework's hook set, with the reload of the hash knowledge
// cache.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "managers/controller_hooks.h"

namespace Vexo::Controller {

class UtilityLayerHooks final : public ControllerUtilityHooks {
 public:
  // HashKnowledgeCache::Reload of the item; nothing without a cache.
  void ReloadHashKnowledge(uint32_t item) override;
  // The log clock's stamp (ns since 1970) read with the configuration.
  uint64_t GetLogTimestamp(IConfigurable* configuration) override;
  void ClearFilterVariable(std::u16string_view name, uint32_t type) override;
  void SetFilterVariableExtensions(std::u16string_view name, const std::vector<std::u16string>& items) override;
};

// The library's one instance, for the initialiser to install.
UtilityLayerHooks& TheUtilityLayerHooks();

}  // namespace Vexo::Controller
