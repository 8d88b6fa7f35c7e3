// The hooking component's configuration documents: "<AntiExploitConfig>"
// (wide text, stored as a configuration item) and "<InyectorConfig>" (narrow
// text, handed to the host's injector-configuration publisher). Attribute
// values are escaped (& < > "), so a name or path cannot break the document.
#pragma once

#include <string>
#include <vector>

#include "controller/rules/detection_settings.h"
#include "controller/rules/hook_exclusions.h"

namespace Vexo::Controller {

std::u16string WriteAntiExploitConfig(const HookExclusionState& state,
                                      const std::vector<std::u16string>& excludedPaths);

// Detections whose effective action is 0..4, in ascending id.
std::string WriteInyectorConfig(const DetectionMap& detections);

}  // namespace Vexo::Controller
