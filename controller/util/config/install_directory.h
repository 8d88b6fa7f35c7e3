// Whether a path names one of the agent's own files in its install folder.
#pragma once

#include <cstddef>

namespace Vexo::Controller {

// True when the path is "\\?\" followed by the install path (compared with
// case, kept once found) and then exactly one of the names (ignoring case).
// False for a null path, no names, or while the install path is unknown.
bool IsInInstallDirectory(const char16_t* path, const char16_t* const* names, size_t count);

// IsInInstallDirectory with the agent's three helper programs of its
// generation: the agent version gate (VersionFlagCache, decided now with the
// configuration manager's store when it is not yet) chooses the names.
bool IsOwnHelperModule(const char16_t* path);

// Forgets the kept install-folder prefix.
void ResetInstallDirectoryPrefixForTesting();

}  // namespace Vexo::Controller
