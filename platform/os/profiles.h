// User profiles of the simulated machine: shell folders, environment
// variables and the profile type, of the machine and of each user.
//
// What a caller sees depends on its architecture, as on 64-bit Windows: in a
// 32-bit process CSIDL_PROGRAM_FILES is "C:\Program Files (x86)" and
// %ProgramFiles% expands to it (the machine's folder and variable rows for
// that guest architecture win over the native rows).
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Shell folder ids used by the controllers.
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_SYSTEMX86 = 0x0029;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
inline constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002C;
inline constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;

inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// GetProfileType flags.
inline constexpr DWORD PT_TEMPORARY = 0x00000001;
inline constexpr DWORD PT_ROAMING = 0x00000002;
inline constexpr DWORD PT_MANDATORY = 0x00000004;
inline constexpr DWORD PT_ROAMING_PREEXISTING = 0x00000008;

// The folder that holds the users' profiles: the system drive's "\Users"
// (C:\Users). `size` counts units with the NUL; FALSE with
// ERROR_INSUFFICIENT_BUFFER (and the size needed) when it does not fit.
BOOL GetProfilesDirectoryW(LPWSTR directory, DWORD* size);

// The profile type of the thread's effective user; FALSE with
// ERROR_FILE_NOT_FOUND when that user has no profile.
BOOL GetProfileType(DWORD* flags);

// A folder of the token's user (null: the thread's effective user) or of the
// machine, into `path` (MAX_PATH units). E_FAIL when the folder is not known.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);

// Expands %NAME% in the environment of the token's user: the machine's
// variables and the user's own (which win); a null token gives the machine's
// variables only. Unknown names stay as written. `size` counts units with the
// NUL; FALSE with ERROR_INSUFFICIENT_BUFFER when the result does not fit.
BOOL ExpandEnvironmentStringsForUserW(HANDLE token, LPCWSTR source, LPWSTR destination, DWORD size);

// The current process's environment. A process staged with NAME=value
// strings has those; one staged without any has what its user would get at
// logon (the machine's variables and its user's own).
//
// The block of NAME=value strings, each NUL-ended, then an empty one; free it
// with FreeEnvironmentStringsW.
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);

// Expands %NAME% in the current process's environment (unknown names stay as
// written). Answers the units the result needs with its NUL; the result is
// written only when that fits in `size`. 0 with ERROR_INVALID_PARAMETER for a
// null source.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// The temp folder of the current process, ending in '': the first of %TMP%,
// %TEMP%, %USERPROFILE% that is set, else the Windows directory. Answers its
// length without the NUL, or, when it does not fit in `bufferLength` units,
// the units needed with the NUL (nothing written).
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

}  // namespace Vexo::Os
