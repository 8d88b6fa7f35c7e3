// The directory of a path and the type of the drive it lies on.
#pragma once

#include <cstdint>
#include <string_view>
#include <optional>
#include <string>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

// The path up to and including its last '\'; nothing without a path or a
// backslash.
std::optional<std::u16string> GetDirectoryCopy(const char16_t* path);

// The drive type (DRIVE_* of platform/os/drives.h) of the path's directory,
// as the canonizer asks it: of the system under the service's own identity;
// when the system answers 1 (no root directory) and a token is given, it is
// asked again with the token impersonated on the calling thread (a drive
// mapped only in the user's logon session exists only for the user):
// - no path or no '\': 0;
// - the directory (up to the last '\', a leading "\\?\" or "\??\" skipped)
//   beginning with "UNC\" or "\\": 4 (remote);
// - a directory beginning with a drive letter, ':' and '\': the letter's
//   cached answer, asked for the directory when there is none. A cached 1 (no
//   root directory) is answered once and then forgotten; a cached 0 is asked
//   again with the whole directory text, prefix included, and not cached;
// - anything else: the system's answer for the whole directory text.
uint32_t GetDirectoryDriveType(const char16_t* path, Os::HANDLE token);
// The same for the text up to its first NUL, as the form above reads it.
uint32_t GetDirectoryDriveType(std::u16string_view path, Os::HANDLE token);

// The same rules without a token (no impersonated retry) and with a per-letter
// cache of its own, so that its answers never come from a user's session.
uint32_t GetPathDriveType(const char16_t* path);

// Forgets the per-letter answers of both caches, so that a test on another staged machine
// asks again.
void ResetPathDriveTypeCacheForTesting();

}  // namespace Vexo::Controller
