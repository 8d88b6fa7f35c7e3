/*
 * Reads, looks up and searches the simulated machine's files. Each call resolves a Windows path to
 * a host path with ResolvePath, or finds an open handle in the machine's handle table, under the
 * machine lock, then acts on the host file system. The read-only attribute lives in the FileFacts
 * kept per host path, not in host permissions, so DeleteFileW and writing modes of _wfopen check
 * it themselves. Open files keep their own position, which ReadFile advances and SetFilePointer
 * sets; reads use pread at that position. Find handles hold the full list of matches taken by
 * FindFirstFileW and step through it.
 */
#include "platform/os/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/os/machine_state.h"
#include "platform/os/native_files.h"
#include "platform/os/paths.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

namespace fs = std::filesystem;
using Detail::FailWith;
using Detail::MachineState;
using Detail::PathStatus;

// The position at which the next ReadFile fails once (SimFailNextReadAt).
std::mutex g_readFailureLock;
// Empty when no failure is pending; set by SimFailNextReadAt.
std::optional<uint64_t> g_failReadAt;

// Consumes the pending failure only when a read starts exactly at its position.
bool TakeReadFailureAt(uint64_t position) {
  std::lock_guard hold(g_readFailureLock);
  if (g_failReadAt != position) return false;
  g_failReadAt.reset();
  return true;
}

// The open file behind a handle, when it has `needed` access.
Detail::FileObject* FileOf(MachineState& machine, HANDLE handle, ACCESS_MASK needed, DWORD& error) {
  Detail::HandleEntry* entry = Detail::FindHandle(machine, handle);
  if (entry == nullptr || !std::holds_alternative<Detail::FileObject>(entry->object)) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // Every bit of `needed` must be granted; needed 0 always passes, so GetFileSizeEx and
  // SetFilePointer accept any file handle.
  if ((entry->access & needed) != needed) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto& file = std::get<Detail::FileObject>(entry->object);
  // A directory handle can be opened but not read.
  if (file.directory && (needed & FILE_READ_DATA) != 0) {
    error = ERROR_INVALID_FUNCTION;
    return nullptr;
  }
  return &file;
}

bool IsReadOnly(MachineState& machine, std::string_view host) {
  const Detail::FileFacts* facts = Detail::FindFileFacts(machine, host);
  // The attributes are optional; when unset, the file does not count as read-only.
  return facts != nullptr && facts->attributes && (*facts->attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void FillFindData(const Detail::DirectoryEntry& entry, WIN32_FIND_DATAW& data) {
  data = WIN32_FIND_DATAW{};
  data.dwFileAttributes = entry.attributes;
  data.ftCreationTime = Detail::ToFileTime(entry.creationTime);
  data.ftLastAccessTime = Detail::ToFileTime(entry.lastAccessTime);
  data.ftLastWriteTime = Detail::ToFileTime(entry.lastWriteTime);
  data.nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(entry.size & 0xFFFFFFFF);
  // Names are cut to MAX_PATH - 1 units so the terminator fits: a 300-unit name keeps 259.
  const size_t length = std::min(entry.name.size(), MAX_PATH - 1);
  std::memcpy(data.cFileName, entry.name.data(), length * sizeof(char16_t));
  data.cFileName[length] = u'\0';
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR path) {
  if (path == nullptr) {
    return FailWith<DWORD>(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  }
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32);
  // Device paths have no attributes and fail with ERROR_INVALID_FUNCTION.
  if (resolved.status == PathStatus::Device) {
    return FailWith<DWORD>(ERROR_INVALID_FUNCTION, INVALID_FILE_ATTRIBUTES);
  }
  if (resolved.status != PathStatus::File && resolved.status != PathStatus::Directory) {
    return FailWith<DWORD>(Detail::Win32ErrorOf(resolved.status), INVALID_FILE_ATTRIBUTES);
  }
  return Detail::ReadEntryFacts(*machine, resolved.host, resolved.Name()).attributes;
}

HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data) {
  if (path == nullptr || data == nullptr) {
    return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  std::u16string text(path);
  // Both separator kinds count, and the last one splits the directory from the pattern:
  // "C:\logs\*.txt" gives "C:\logs" and "*.txt", and a bare "*.txt" searches ".".
  std::replace(text.begin(), text.end(), u'/', u'\\');
  const size_t slash = text.rfind(u'\\');
  std::u16string directory = slash == std::u16string::npos ? u"." : text.substr(0, slash);
  const std::u16string pattern = slash == std::u16string::npos ? text : text.substr(slash + 1);
  // A path ending in a separator has no pattern and finds nothing.
  if (pattern.empty()) {
    return FailWith<HANDLE>(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  // "C:\*.txt" leaves directory "C:", so a backslash is added to make it resolve as that drive's
  // root.
  if (directory.ends_with(u':')) {
    directory += u'\\';
  }
  Detail::MachineLock machine;
  const Detail::ResolvedPath parent = Detail::ResolvePath(*machine, directory, Detail::PathSyntax::Win32);
  // A missing parent, or one that is a file, becomes ERROR_PATH_NOT_FOUND rather than file not
  // found.
  if (parent.status != PathStatus::Directory) {
    const DWORD error = parent.status == PathStatus::File || parent.status == PathStatus::NotFound
                            ? ERROR_PATH_NOT_FOUND
                            : Detail::Win32ErrorOf(parent.status);
    return FailWith<HANDLE>(error, INVALID_HANDLE_VALUE);
  }
  Detail::FindObject search;
  // A snapshot; entries added or removed later are not seen by FindNextFileW.
  search.pending = Detail::ListMatchingEntries(*machine, parent.host, parent.root, pattern);
  if (search.pending.empty()) {
    return FailWith<HANDLE>(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  FillFindData(search.pending.front(), *data);
  // The first match has already been returned, so iteration resumes at index 1.
  search.next = 1;
  return Detail::AddHandle(*machine, Detail::HandleEntry{0, std::move(search)});
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  if (data == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, find);
  if (entry == nullptr || !std::holds_alternative<Detail::FindObject>(entry->object)) {
    return FailWith<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  auto& search = std::get<Detail::FindObject>(entry->object);
  // Once the snapshot is used up, every further call fails with ERROR_NO_MORE_FILES.
  if (search.next >= search.pending.size()) {
    return FailWith<BOOL>(ERROR_NO_MORE_FILES, 0);
  }
  FillFindData(search.pending[search.next++], *data);
  return 1;
}

BOOL FindClose(HANDLE find) {
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, find);
  if (entry == nullptr || !std::holds_alternative<Detail::FindObject>(entry->object)) {
    return FailWith<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  Detail::RemoveHandle(*machine, find);
  return 1;
}

std::FILE* _wfopen(const char16_t* path, const char16_t* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The C library's mode letters; Windows-only ones (t, ccs=...) dropped.
  std::string hostMode;
  for (char16_t unit : std::u16string_view(mode)) {
    // A comma begins the ccs=... part, so scanning stops there.
    if (unit == u',') {
      break;
    }
    // Keeps only host mode letters: "rt, ccs=UTF-8" becomes "r".
    if (std::u16string_view(u"rwab+x").find(unit) != std::u16string_view::npos) {
      hostMode += static_cast<char>(unit);
    }
  }
  if (hostMode.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  // A '+' counts as writing, so "r+" is checked against read-only too.
  const bool writes = hostMode.find_first_of("wa+") != std::string::npos;
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32);
  switch (resolved.status) {
    case PathStatus::File:
      // The host fopen cannot see the simulated read-only attribute, so it is checked here.
      if (writes && IsReadOnly(*machine, resolved.host)) {
        errno = EACCES;
        return nullptr;
      }
      return std::fopen(resolved.host.c_str(), hostMode.c_str());
    case PathStatus::NotFound:
      // Only "w" and "a" modes create a missing file; "r+" or a lone "x" give ENOENT.
      if (writes && hostMode[0] != 'r') {
        return std::fopen(resolved.host.c_str(), hostMode.c_str());
      }
      errno = ENOENT;
      return nullptr;
    case PathStatus::Directory:
    case PathStatus::Denied:
      errno = EACCES;
      return nullptr;
    case PathStatus::InvalidName:
      errno = EINVAL;
      return nullptr;
    case PathStatus::Device:
    case PathStatus::PathNotFound:
    case PathStatus::BadNetPath:
      break;
  }
  errno = ENOENT;
  return nullptr;
}

BOOL DeleteFileW(LPCWSTR path) {
  if (path == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32);
  if (resolved.status == PathStatus::Directory || resolved.status == PathStatus::Device) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  if (resolved.status != PathStatus::File) {
    return FailWith<BOOL>(Detail::Win32ErrorOf(resolved.status), 0);
  }
  if (IsReadOnly(*machine, resolved.host)) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  std::error_code error;
  // A false return from remove fails as well as an error code, and both become
  // ERROR_ACCESS_DENIED.
  if (!fs::remove(resolved.host, error)) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  // Drops the facts kept for that host path along with the file.
  machine->files.erase(resolved.host.str());
  return 1;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
  if (bytesRead != nullptr) {
    *bytesRead = 0;
  }
  if (overlapped != nullptr || (buffer == nullptr && bytesToRead != 0)) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  Detail::FileObject* open = FileOf(*machine, file, FILE_READ_DATA, error);
  if (open == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  // Checked at the position where the read would start: SimFailNextReadAt(4096) fails the first
  // read starting at 4096, not a read starting at 0 that spans it.
  if (TakeReadFailureAt(open->position)) {
    return FailWith<BOOL>(ERROR_GEN_FAILURE, 0);
  }
  // At end of file pread returns 0, which succeeds with zero bytes read.
  const ssize_t got = ::pread(open->fd.Get(), buffer, bytesToRead, static_cast<off_t>(open->position));
  if (got < 0) {
    return FailWith<BOOL>(ERROR_GEN_FAILURE, 0);
  }
  open->position += static_cast<uint64_t>(got);
  if (bytesRead != nullptr) {
    *bytesRead = static_cast<DWORD>(got);
  }
  return 1;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  if (size == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  Detail::FileObject* open = FileOf(*machine, file, 0, error);
  if (open == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  struct stat info {};
  // Directory handles and fstat failures report size 0 instead of failing.
  if (open->directory || ::fstat(open->fd.Get(), &info) != 0) {
    size->QuadPart = 0;
    return 1;
  }
  size->QuadPart = info.st_size;
  return 1;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  Detail::FileObject* open = FileOf(*machine, file, 0, error);
  if (open == nullptr || open->directory) {
    return FailWith<DWORD>(open == nullptr ? error : ERROR_INVALID_FUNCTION, INVALID_SET_FILE_POINTER);
  }
  // With a high part, the halves form a signed 64-bit distance: high -1 and low -10 give -10.
  // Without one, the low part alone is sign-extended.
  const int64_t distance =
      distanceHigh != nullptr
          ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                 static_cast<uint32_t>(distanceLow))
          : static_cast<int64_t>(distanceLow);
  int64_t base = 0;
  if (moveMethod == FILE_CURRENT) {
    base = static_cast<int64_t>(open->position);
  } else if (moveMethod == FILE_END) {
    struct stat info {};
    base = ::fstat(open->fd.Get(), &info) == 0 ? info.st_size : 0;
  } else if (moveMethod != FILE_BEGIN) {
    return FailWith<DWORD>(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  // Positions past the end are allowed; a negative target fails and leaves the position unchanged.
  const int64_t target = base + distance;
  if (target < 0) {
    return FailWith<DWORD>(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  }
  open->position = static_cast<uint64_t>(target);
  if (distanceHigh != nullptr) {
    *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  }
  Detail::SetThreadLastError(ERROR_SUCCESS);  // the low half may equal INVALID_SET_FILE_POINTER
  // A target of 0x1_0000_0005 returns 5 and writes 1 to the high part.
  return static_cast<DWORD>(static_cast<uint64_t>(target) & 0xFFFFFFFF);
}

DWORD GetFileType(HANDLE file) {
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, file);
  if (entry != nullptr && std::holds_alternative<Detail::FileObject>(entry->object)) {
    // Every file handle, directories included, reports as a disk file.
    return FILE_TYPE_DISK;
  }
  if (entry != nullptr && std::holds_alternative<Detail::DeviceObject>(entry->object)) {
    return FILE_TYPE_CHAR;
  }
  return FailWith<DWORD>(ERROR_INVALID_HANDLE, FILE_TYPE_UNKNOWN);
}

// Redirection belongs to the calling thread, and whether the current process
// is a guest is fixed while a machine is installed: no machine lock.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue) {
  if (oldValue == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // Fails unless a guest machine is installed.
  if (Detail::InstalledGuestMachine() == IMAGE_FILE_MACHINE_UNKNOWN) {
    return FailWith<BOOL>(ERROR_INVALID_FUNCTION, 0);
  }
  Detail::ThreadState& thread = Detail::CurrentThreadState();
  // The old value records whether redirection was already off.
  *oldValue = reinterpret_cast<PVOID>(uintptr_t{thread.redirectionDisabled ? 1u : 0u});
  thread.redirectionDisabled = true;
  return 1;
}

BOOL Wow64RevertWow64FsRedirection(PVOID oldValue) {
  if (Detail::InstalledGuestMachine() == IMAGE_FILE_MACHINE_UNKNOWN) {
    return FailWith<BOOL>(ERROR_INVALID_FUNCTION, 0);
  }
  // A non-null value keeps redirection off and null turns it back on, matching Disable's 1/0
  // encoding: after two nested disables, reverting with the second's value keeps it off, and the
  // first's turns it on.
  Detail::CurrentThreadState().redirectionDisabled = oldValue != nullptr;
  return 1;
}

void SimFailNextReadAt(uint64_t position) {
  std::lock_guard hold(g_readFailureLock);
  g_failReadAt = position;
}

}  // namespace Vexo::Os
