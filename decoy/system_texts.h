// System texts the decoy plug-in reads: the system directory and the
// expansion of environment variables in the service's own environment.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Decoy {

// GetSystemDirectoryW; empty when it fails.
std::u16string GetSystemDirectoryText();

// ExpandEnvironmentStringsW; unknown variables stay as written.
std::u16string ExpandEnvironmentText(std::u16string_view text);

}  // namespace Vexo::Decoy
