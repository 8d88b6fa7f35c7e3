/*
 * Simulates read-only file mappings by copying file bytes into heap buffers rather than mapping
 * memory. CreateFileMappingW looks up a file handle in the machine's handle table, duplicates its
 * host descriptor and stores it with the file's size under a new mapping handle. MapViewOfFile
 * reads the requested range through that descriptor into a malloc'd buffer and records the pointer
 * in a process-wide set, which UnmapViewOfFile must find before it frees anything. The set and the
 * one-shot test failure share g_viewLock, which is separate from the machine lock. GetSystemInfo
 * reports the granularity that view offsets are checked against.
 */
#include "platform/os/file_mapping.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include "platform/os/machine_state.h"
#include "platform/os/native_files.h"

namespace Vexo::Os {
namespace {

// View offsets must be multiples of this: offset 0x20000 passes, while 0x11000 leaves 4096 over
// and fails with ERROR_MAPPED_ALIGNMENT.
constexpr DWORD kAllocationGranularity = 64 * 1024;
constexpr DWORD kPageSize = 4096;

using Detail::FailWith;

// Views handed out, and the one failure a test asked for.
std::mutex g_viewLock;
// Holds the addresses returned by MapViewOfFile and not yet unmapped; UnmapViewOfFile rejects any
// pointer not found here, so each buffer is freed at most once.
std::set<const void*> g_views;
// Empty when no failure is pending; SimFailNextViewAt sets it and the first MapViewOfFile at that
// offset clears it.
std::optional<uint64_t> g_failViewAt;

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return;
  *info = SYSTEM_INFO{};
  info->dwPageSize = kPageSize;
  info->dwNumberOfProcessors = 2;
  info->dwAllocationGranularity = kAllocationGranularity;
}

HANDLE CreateFileMappingW(HANDLE file, const void*, DWORD protect, DWORD maximumSizeHigh, DWORD maximumSizeLow,
                          LPCWSTR name) {
  if (protect != PAGE_READONLY || name != nullptr) return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, file);
  if (entry == nullptr || !std::holds_alternative<Detail::FileObject>(entry->object)) {
    return FailWith<HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  }
  if ((entry->access & FILE_READ_DATA) == 0) return FailWith<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  const auto& open = std::get<Detail::FileObject>(entry->object);
  // A directory handle gets -1 and fails like a bad handle; for a file, seeking to the end yields
  // its current size.
  const off_t end = open.directory ? -1 : ::lseek(open.fd.Get(), 0, SEEK_END);
  if (end < 0) return FailWith<HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  const uint64_t size = static_cast<uint64_t>(end);
  // Joins the halves: high 1 and low 0x10 give 0x1_0000_0010.
  const uint64_t asked = uint64_t{maximumSizeHigh} << 32 | maximumSizeLow;
  if (size == 0 && asked == 0) return FailWith<HANDLE>(ERROR_FILE_INVALID, nullptr);
  // A nonzero size must equal the file's exactly; both smaller and larger sizes fail.
  if (asked != 0 && asked != size) return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  // The mapping keeps its own descriptor, so it does not depend on the file handle staying open.
  const int copy = ::dup(open.fd.Get());
  if (copy < 0) return FailWith<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  // The size is fixed when the mapping is created, and every later view is bounded by it.
  return Detail::AddHandle(*machine,
                           Detail::HandleEntry{FILE_MAP_READ, Detail::MappingObject{Detail::UniqueFd(copy), size}});
}

void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
  if (desiredAccess != FILE_MAP_READ) return FailWith<void*>(ERROR_INVALID_PARAMETER, nullptr);
  const uint64_t offset = uint64_t{offsetHigh} << 32 | offsetLow;
  if (offset % kAllocationGranularity != 0) return FailWith<void*>(ERROR_MAPPED_ALIGNMENT, nullptr);
  {
    std::lock_guard hold(g_viewLock);
    // This runs before the handle is checked, so the first call at this offset consumes the
    // failure whatever handle it passes.
    if (g_failViewAt == offset) {
      g_failViewAt.reset();
      return FailWith<void*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
  }
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, mapping);
  if (entry == nullptr || !std::holds_alternative<Detail::MappingObject>(entry->object)) {
    return FailWith<void*>(ERROR_INVALID_HANDLE, nullptr);
  }
  const auto& map = std::get<Detail::MappingObject>(entry->object);
  if (offset >= map.size) return FailWith<void*>(ERROR_ACCESS_DENIED, nullptr);
  // Zero means the rest of the file: size 200000 at offset 131072 gives 68928 bytes.
  if (bytes == 0) bytes = static_cast<size_t>(map.size - offset);
  if (bytes > map.size - offset) return FailWith<void*>(ERROR_ACCESS_DENIED, nullptr);
  void* view = std::malloc(bytes);
  if (view == nullptr) return FailWith<void*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  size_t done = 0;
  // pread may return fewer bytes than asked, so the loop keeps reading; a return of 0 or an error
  // frees the buffer and fails.
  while (done < bytes) {
    const ssize_t got =
        ::pread(map.fd.Get(), static_cast<char*>(view) + done, bytes - done, static_cast<off_t>(offset + done));
    if (got <= 0) {
      std::free(view);
      return FailWith<void*>(ERROR_GEN_FAILURE, nullptr);
    }
    done += static_cast<size_t>(got);
  }
  // The pointer is recorded only after the copy has fully succeeded.
  std::lock_guard hold(g_viewLock);
  g_views.insert(view);
  return view;
}

BOOL UnmapViewOfFile(const void* view) {
  std::lock_guard hold(g_viewLock);
  if (g_views.erase(view) == 0) return FailWith<BOOL>(ERROR_INVALID_ADDRESS, 0);
  std::free(const_cast<void*>(view));
  return 1;
}

void SimFailNextViewAt(uint64_t offset) {
  std::lock_guard hold(g_viewLock);
  g_failViewAt = offset;
}

}  // namespace Vexo::Os
