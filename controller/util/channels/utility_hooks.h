// The controller utilities' side of the framework's seams: what the
// configuration manager asks of the log clock and the filter-variable
// channel. The controller's initialiser installs it as the `utilities`
// member of the framework's hook set. The reload of the hash knowledge
// cache, a later layer of these utilities, keeps the framework's default.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/controller_hooks.h"

namespace Vexo::Controller {

class UtilityLayerHooks final : public ControllerUtilityHooks {
 public:
  // The log clock's stamp (ns since 1970) read with the configuration.
  uint64_t GetLogTimestamp(IConfigurable* configuration) override;
  void ClearFilterVariable(std::u16string_view name, uint32_t type) override;
  void SetFilterVariableExtensions(std::u16string_view name, const std::vector<std::u16string>& items) override;
};

// The library's one instance, for the initialiser to install.
UtilityLayerHooks& TheUtilityLayerHooks();

}  // namespace Vexo::Controller
