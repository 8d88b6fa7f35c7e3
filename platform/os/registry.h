// Registry calls of the simulated machine: HKEY_LOCAL_MACHINE and HKEY_USERS,
// the current user's root under impersonation, typed values, subkey
// enumeration and the 32-bit and 64-bit views.
//
// Views, as on 64-bit Windows: HKLM\SOFTWARE has a separate 32-bit view that
// lives at HKLM\SOFTWARE\WOW6432Node (WowAA32Node for an ARM32 process); every
// other key is shared. KEY_WOW64_64KEY and KEY_WOW64_32KEY choose the view of
// one open; without either, a 32-bit process sees the 32-bit view. A path that
// already names WOW6432Node or WowAA32Node below SOFTWARE is taken literally.
// On a 32-bit machine both flags are ignored. Names compare without case;
// subkeys enumerate in case-insensitive order, as Windows keeps them.
//
// Access masks are accepted but not enforced: keys carry no security.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

struct HKeyTag;
using HKEY = HKeyTag*;
using PHKEY = HKEY*;
using REGSAM = ACCESS_MASK;

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003});

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights and view flags.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);

// HKEY_USERS\<SID of the thread's effective user> (the impersonated user, or
// the process's own); HKEY_USERS\.DEFAULT when that user's hive is absent.
LSTATUS RegOpenCurrentUser(REGSAM desired, PHKEY result);

LSTATUS RegCloseKey(HKEY key);

// Null data with a size pointer asks for the size; a buffer smaller than the
// value answers ERROR_MORE_DATA with the size needed. A null or empty name is
// the key's default value.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);

// Counts and longest lengths of the key's subkeys and values; the class is
// always empty and the last-write time zero. Every out pointer may be null.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classLength, DWORD* reserved, DWORD* subKeyCount,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* valueCount, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);

// The name of subkey `index` into `name` (`nameLength` units with the NUL);
// ERROR_NO_MORE_ITEMS past the last, ERROR_MORE_DATA when it does not fit.
LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameLength);

}  // namespace Vexo::Os
