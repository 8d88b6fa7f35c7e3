// Where the simulated machine's Windows lives: the Windows directory as the
// system sees it and the volume mount point of a path.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// The shared Windows directory (C:\Windows). Answers the length without the
// NUL, or the units needed with the NUL when `size` is too small.
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);

// The mount point of the volume that holds `path`: "C:\" for a drive path
// (also in its extended-length form), "\\server\share\" for a UNC path. The
// path need not exist. FALSE with ERROR_FILENAME_EXCED_RANGE when the result
// does not fit in `length` units, ERROR_INVALID_NAME for a path on no
// volume.
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR volumePath, DWORD length);

}  // namespace Vexo::Os
