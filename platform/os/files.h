// Win32 file calls of the simulated machine. Files are real files under the
// machine's temporary root; see machine.h for how paths map onto it.
//
// Paths: drive paths (C:\x, also with '/'), UNC paths (\\server\share\x),
// extended-length forms (\\?\C:\x, \\?\UNC\server\share\x; taken literally,
// without resolving "." and ".."), and relative paths (resolved against the
// current process's current directory). Lookup ignores case. A path is
// checked against the thread's effective user: a file or directory that
// denies that user answers ERROR_ACCESS_DENIED, a drive mapped for another
// user does not exist.
//
// 32-bit file-system redirection: in a 32-bit process on a 64-bit machine,
// %windir%\System32 is redirected to SysWOW64 (SysArm32 for an ARM32 process)
// except for its shared subfolders (catroot, catroot2, driverstore,
// drivers\etc, logfiles, spool), and %windir%\Sysnative reaches the real
// System32, until the thread switches redirection off.
#pragma once

#include <cstdio>

#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

inline constexpr size_t MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

DWORD GetFileAttributesW(LPCWSTR path);

// The first entry matching the path, whose last component may hold '*' and
// '?' ("*.*" matches every name); a directory's listing starts with "." and
// ".." as on NTFS, then the names in case-insensitive order. The matches are
// taken when the search starts; FindNextFileW hands out the following ones
// (ERROR_NO_MORE_FILES after the last) until FindClose.
HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

// The C run-time open of a file by its wide path; read with the standard C
// stream calls and close with fclose. Null (errno set) when the path does not
// resolve, names a directory, or is denied to the thread's user.
std::FILE* _wfopen(const char16_t* path, const char16_t* mode);

// Deletes a file (not a directory); a read-only file answers
// ERROR_ACCESS_DENIED, as on Windows.
BOOL DeleteFileW(LPCWSTR path);

// Reading a file opened by NtOpenFile / NtCreateFile (native_files.h).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped);
// For tests: the next ReadFile of any file positioned at `position` fails
// once (ERROR_GEN_FAILURE, nothing read), as a read of a damaged sector does.
void SimFailNextReadAt(uint64_t position);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod);

// FILE_TYPE_DISK for files and directories, FILE_TYPE_CHAR for devices,
// FILE_TYPE_UNKNOWN (ERROR_INVALID_HANDLE) for anything else.
DWORD GetFileType(HANDLE file);

// Long and short (8.3) names. A name that is a valid 8.3 name is its own
// short name; any other gets one made as NTFS makes them: up to six
// characters of its name (upper-cased, without blanks and dots, "+,;=[]"
// turned into '_'), "~" and a number counting the names of the same start in
// the directory's case-insensitive order, and up to three characters of its
// extension. The path (drive, UNC or extended-length form, whose prefix and
// root stay as written) is walked component by component as the thread sees
// it; each component may be given in either form. Answers the length without
// the NUL, or, when the result does not fit in `bufferLength` units, the
// units needed with the NUL (nothing written); 0 with ERROR_FILE_NOT_FOUND
// (ERROR_PATH_NOT_FOUND for a missing root) when a component does not exist.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength);

// Switch the calling thread's 32-bit file-system redirection off and back.
// FALSE with ERROR_INVALID_FUNCTION when the current process is not a 32-bit
// process on a 64-bit machine.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue);
BOOL Wow64RevertWow64FsRedirection(PVOID oldValue);

}  // namespace Vexo::Os
