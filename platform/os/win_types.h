// Windows base types, image-machine codes and the error and status codes that
// the simulated machine's calls answer, under their Windows names. Wide texts
// are UTF-16 (char16_t), never wchar_t. Constants of one subject live in that
// subject's header (registry.h, files.h, ...); the codes here are shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vexo::Os {

using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using WORD = uint16_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;  // non-zero is true
using ULONG64 = uint64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using ACCESS_MASK = uint32_t;
using NTSTATUS = int32_t;  // negative is failure
using LSTATUS = int32_t;   // a Win32 error code
using HRESULT = int32_t;   // negative is failure
using WCHAR = char16_t;
using PWSTR = char16_t*;
using LPWSTR = char16_t*;
using PCWSTR = const char16_t*;
using LPCWSTR = const char16_t*;
using LPCSTR = const char*;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PSID = void*;
using HLOCAL = void*;
using PSECURITY_DESCRIPTOR = void*;

// Opaque handle types: values from the machine's process-local handle table,
// pseudo handles, or the predefined registry roots. Never dereferenced.
struct HandleTag;
using HANDLE = HandleTag*;
using PHANDLE = HANDLE*;
// A separate tag type keeps HWND and HANDLE distinct, so one never converts to the other
// implicitly.
struct WindowTag;
using HWND = WindowTag*;

// (HANDLE)-1: INVALID_HANDLE_VALUE, and also the current-process pseudo handle.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Kept as two 32-bit halves rather than one 64-bit integer, so the struct needs only 4-byte
// alignment; a caller joins the halves itself.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// QuadPart shares its storage with u. Which half LowPart overlays depends on host byte order; on a
// little-endian host it is the low 32 bits.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    // Signed, unlike LowPart, because it carries the sign of the whole 64-bit value.
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// Codes with the top bit set are negative as int32_t. For example, STATUS_BUFFER_OVERFLOW
// (0x80000005) makes this return false even though it sits among the lower-valued 0x8 codes.
inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// E_FAIL and E_INVALIDARG are negative as int32_t, so SUCCEEDED reports both as failure and S_OK
// as success.
inline constexpr bool SUCCEEDED(HRESULT result) { return result >= 0; }

// Access rights shared by every kind of object.
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
// Each right here is a single distinct bit, so several can be combined with | into one
// ACCESS_MASK.
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
// The four generic rights occupy the top four bits; GENERIC_READ is the highest one and still fits
// an unsigned 32-bit ACCESS_MASK.
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

// Image-machine codes.
inline constexpr WORD IMAGE_FILE_MACHINE_UNKNOWN = 0x0000;
// Stored in 16-bit WORDs.
inline constexpr WORD IMAGE_FILE_MACHINE_TARGET_HOST = 0x0001;
inline constexpr WORD IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr WORD IMAGE_FILE_MACHINE_ARMNT = 0x01C4;
inline constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr WORD IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

// Win32 error codes (GetLastError and LSTATUS results).
inline constexpr DWORD ERROR_SUCCESS = 0;
// These are unsigned DWORDs while LSTATUS is int32_t. Every value listed is small and positive, so
// comparing an LSTATUS result with one of them gives the same answer either way.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
// A success-like code in Win32 terms: a caller that treats any non-zero result as failure must
// test for this one separately.
inline constexpr DWORD ERROR_MORE_DATA = 234;
// A separate constant from ERROR_NO_MORE_FILES (18), and callers check for it on its own.
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_PARTIAL_COPY = 299;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_BAD_IMPERSONATION_LEVEL = 1346;
inline constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_CTX_WINSTATION_NOT_FOUND = 7022;

// NTSTATUS codes.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// Negative as an NTSTATUS, so NT_SUCCESS returns false for it, as it does for each other 0x8 code
// up to STATUS_EA_LIST_INCONSISTENT.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
inline constexpr NTSTATUS STATUS_PARTIAL_COPY = static_cast<NTSTATUS>(0x8000000D);
inline constexpr NTSTATUS STATUS_INVALID_EA_NAME = static_cast<NTSTATUS>(0x80000013);
inline constexpr NTSTATUS STATUS_EA_LIST_INCONSISTENT = static_cast<NTSTATUS>(0x80000014);
// From here on every code is negative, so NT_SUCCESS is false for each.
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000F);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_EAS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC000004F);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_BAD_NETWORK_PATH = static_cast<NTSTATUS>(0xC00000BE);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);

// HRESULT codes.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
// Negative as an HRESULT, so SUCCEEDED is false; it is a distinct value from the Win32
// ERROR_INVALID_PARAMETER and must not be compared with it.
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

}  // namespace Vexo::Os
