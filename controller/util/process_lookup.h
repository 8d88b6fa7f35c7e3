// Seam towards the machine and OS facts of the controller utilities, which
// are not part of this library yet: IsProcessRunning. The layer that
// provides it installs its lookup at the controller's initialisation; until
// then every process counts as not running, and a trace says that no lookup
// is installed.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

// Whether a process with the image file name runs; the id of the first one
// found in *processId (when not null).
using ProcessLookup = bool (*)(std::u16string_view imageName, uint32_t* processId);

// Installs `lookup` (null: none) and answers the one it replaces.
ProcessLookup InstallProcessLookup(ProcessLookup lookup);

// IsProcessRunning through the installed lookup; false without one.
bool IsProcessRunning(std::u16string_view imageName, uint32_t* processId);

}  // namespace Vexo::Controller
