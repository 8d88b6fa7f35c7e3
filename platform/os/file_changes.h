// Win32 calls that change the simulated machine's files: creating and
// removing directories, creating, truncating and writing files, and setting
// attributes. Paths are taken as in files.h (drive, UNC and extended-length
// forms, case ignored, the thread's effective user checked).
#pragma once

#include "platform/os/security_descriptors.h"
#include "platform/os/win_types.h"

namespace Vexo::Os {

// Creation dispositions of CreateFileW.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;

// Creates one directory; its parent must exist (ERROR_PATH_NOT_FOUND), and
// nothing may exist at the path (ERROR_ALREADY_EXISTS). The descriptor of
// `attributes` (from ConvertStringSecurityDescriptorToSecurityDescriptorW;
// ERROR_INVALID_SECURITY_DESCR for another) is kept with the directory; none
// means the default security.
BOOL CreateDirectoryW(LPCWSTR path, const SECURITY_ATTRIBUTES* attributes);

// Removes an empty directory: ERROR_DIR_NOT_EMPTY when it holds anything,
// ERROR_ACCESS_DENIED for a read-only directory or a root, ERROR_DIRECTORY
// for a file.
BOOL RemoveDirectoryW(LPCWSTR path);

// Sets the attributes of a file or directory (READONLY, HIDDEN, SYSTEM,
// ARCHIVE and the others; NORMAL alone clears them; the directory bit is the
// entry's own).
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

// Opens or creates a file (directories are refused with ERROR_ACCESS_DENIED).
// Generic rights map as on NTFS; writing a read-only file is denied. A new
// file starts with the ARCHIVE attribute; TRUNCATE_EXISTING and
// CREATE_ALWAYS keep an existing file's attributes and empty it. Sharing,
// flags and the template are not simulated. Closed with CloseHandle; read
// with ReadFile and GetFileSizeEx (files.h).
HANDLE CreateFileW(LPCWSTR path, ACCESS_MASK desiredAccess, DWORD shareMode, const SECURITY_ATTRIBUTES* attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Writes at the file's position (FILE_WRITE_DATA needed) and moves it.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped);

}  // namespace Vexo::Os
