// Drives of the simulated machine: their types and DOS device names. A drive
// mapped for one user (a network drive of that user's logon session) exists
// only for threads whose effective user is that user.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// The type of the drive whose root is given: "C:\", "C:", "\\?\C:\",
// "\\server\share\" or "\\?\UNC\server\share\" (remote when the share
// exists); null means the root of the current directory. A folder below a
// root, given with its trailing backslash ("C:\Windows\"), answers the type
// of the volume it lies on when it exists for the calling thread, as the
// system opens it to ask its volume. Any other path, a folder that does not
// exist, and a drive that does not exist for the calling thread answer
// DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeW(LPCWSTR rootPathName);

// The device name behind "C:" (for example \Device\HarddiskVolume1) as a
// list ended by two NULs; answers the units written, both NULs included.
// 0 with ERROR_FILE_NOT_FOUND for an unknown name, ERROR_INSUFFICIENT_BUFFER
// when it does not fit. Listing every name (a null device name) is not
// simulated (ERROR_INVALID_PARAMETER).
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxLength);

}  // namespace Vexo::Os
