// System texts the decoy plug-in reads: the system directory, the service's
// program and the expansion of environment variables in the service's own
// environment.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Decoy {

// GetSystemDirectoryW; empty when it fails.
std::u16string GetSystemDirectoryText();

// The subject of an evidence analysis whose process has no image path: the
// host service's own program, "\\?\" + the folder of the current process's
// executable (at most 260 characters) + "\KVHSService.exe".
std::u16string ServiceImageSubject();

// ExpandEnvironmentStringsW; unknown variables stay as written.
std::u16string ExpandEnvironmentText(std::u16string_view text);

}  // namespace Vexo::Decoy
