// Version resources of the simulated machine's files. A file staged with
// version strings carries a version resource built in the VS_VERSIONINFO
// layout (a fixed-file-info block, one string table per translation, and the
// translation list); VerQueryValueW walks that layout.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// The size of the file's version resource; 0 with
// ERROR_RESOURCE_TYPE_NOT_FOUND when it has none (or the file's error when it
// cannot be opened by the thread's user).
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);

// Copies the version resource (at most `length` bytes) into `data`.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);

// Finds a block of a version resource: "\" (VS_FIXEDFILEINFO),
// "\VarFileInfo\Translation" (pairs of WORD language, WORD code page; the
// length in bytes) or "\StringFileInfo\<language><code page in 8 hex
// digits>\<name>" (the text; the length in units, NUL included). Keys
// compare without case.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

}  // namespace Vexo::Os
