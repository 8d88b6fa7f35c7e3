// Read-only file mappings and their views, and the system facts a reader of
// mapped views needs (the allocation granularity). A view holds a copy of the
// file's bytes taken when it is mapped, which is what a read-only view of an
// unchanging file shows.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_FILE_INVALID = 1006;
inline constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;
inline constexpr DWORD FILE_MAP_READ = 0x0004;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  ULONG_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;  // 64 KiB
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

void GetSystemInfo(SYSTEM_INFO* info);

// A mapping of the whole file (sizes 0 and 0; a given size must be the
// file's) with PAGE_READONLY; the name must be null. Null with the last error
// for a handle without read access, an empty file (ERROR_FILE_INVALID) or
// anything else.
HANDLE CreateFileMappingW(HANDLE file, const void* attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);

// A view of `bytes` bytes from the 64-bit offset (0 bytes: to the end). The
// offset must be a multiple of the allocation granularity and the view must
// lie inside the file. Null with the last error otherwise.
void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, size_t bytes);
BOOL UnmapViewOfFile(const void* view);

// For tests: the next view asked for at `offset` fails once (ERROR_NOT_ENOUGH_MEMORY),
// as a view of an address space that is full does.
void SimFailNextViewAt(uint64_t offset);

}  // namespace Vexo::Os
