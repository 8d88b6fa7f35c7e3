/*
 * Compares the configured agent version text with a given one, reading the item as a UTF-16
 * string.
 */
#include "controller/util/config/agent_version.h"

#include <string>
#include <string_view>

#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"

namespace Vexo::Controller {

bool IsAgentVersionAtLeast(const char16_t* version, IConfigurable* configuration, uint32_t item) {
  if (configuration == nullptr || version == nullptr) {
    return false;
  }
  const VexoPtr<IConfigurable> held(configuration);
  std::u16string agentVersion;
  if (Failed(GetConfigString(held.get(), 0, item, &agentVersion)) || agentVersion.empty()) {
    return false;
  }
  // Plain code-unit order: "03.20.00.0000" is at or above "03.10", and "03.2" is below "03.20".
  return std::u16string_view(agentVersion) >= std::u16string_view(version);
}

}  // namespace Vexo::Controller
