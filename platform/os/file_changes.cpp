/*
 * Carries out Win32 directory, attribute and file calls on the host file system while holding the
 * simulated machine's lock. Each call resolves the Win32 path with ResolvePath, turns the
 * resolution status into a Win32 error, and then acts on the host path with std::filesystem or
 * POSIX calls. Per-file facts in machine->files (attributes, security descriptor) decide read-only
 * refusals, and they are dropped when a directory or file is newly created or a directory is
 * removed. CreateFileW opens a host descriptor and registers it as a handle with a mapped access
 * mask, which WriteFile checks before writing at the handle's own position.
 */
#include "platform/os/file_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/os/files.h"
#include "platform/os/machine_state.h"
#include "platform/os/native_files.h"
#include "platform/os/paths.h"

namespace Vexo::Os {
namespace {

namespace fs = std::filesystem;
using Detail::FailWith;
using Detail::MachineState;
using Detail::PathStatus;

// The error RemoveDirectoryW returns when the path names a file.
constexpr DWORD ERROR_DIRECTORY = 267;

// What the generic rights mean for files.
constexpr ACCESS_MASK kFileGenericRead = 0x00120089;
constexpr ACCESS_MASK kFileGenericWrite = 0x00120116;

// The attribute bits a caller may set.
constexpr DWORD kSettableAttributes = 0x000031A7;

// GENERIC_ALL or MAXIMUM_ALLOWED grant FILE_ALL_ACCESS outright; otherwise the specific bits pass
// through and GENERIC_READ and GENERIC_WRITE add their file rights. GENERIC_READ alone maps to
// kFileGenericRead, which has no FILE_WRITE_DATA bit, so such a handle cannot write.
ACCESS_MASK MapAccess(ACCESS_MASK access) {
  if ((access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) {
    return FILE_ALL_ACCESS;
  }
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if ((access & GENERIC_READ) != 0) {
    mapped |= kFileGenericRead;
  }
  if ((access & GENERIC_WRITE) != 0) {
    mapped |= kFileGenericWrite;
  }
  return mapped;
}

// Read-only only when facts exist, hold attributes and have the READONLY bit set; a file with no
// recorded facts is writable.
bool IsReadOnly(MachineState& machine, std::string_view host) {
  const Detail::FileFacts* facts = Detail::FindFileFacts(machine, host);
  return facts != nullptr && facts->attributes && (*facts->attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A missing leaf gives ERROR_FILE_NOT_FOUND; every other status keeps its own error.
DWORD ErrorOfMissing(const Detail::ResolvedPath& resolved) {
  return resolved.status == PathStatus::NotFound ? ERROR_FILE_NOT_FOUND : Detail::Win32ErrorOf(resolved.status);
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR path, const SECURITY_ATTRIBUTES* attributes) {
  if (path == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  std::u16string descriptor;
  // The descriptor is converted before the lock is taken, and one that cannot be read fails the
  // call before anything is created.
  if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
    std::optional<std::u16string> text = Detail::SecurityDescriptorText(attributes->lpSecurityDescriptor);
    if (!text) {
      return FailWith<BOOL>(ERROR_INVALID_SECURITY_DESCR, 0);
    }
    descriptor = std::move(*text);
  }
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32);
  // Any existing object, a device included, gives ERROR_ALREADY_EXISTS.
  if (resolved.status == PathStatus::File || resolved.status == PathStatus::Directory ||
      resolved.status == PathStatus::Device) {
    return FailWith<BOOL>(ERROR_ALREADY_EXISTS, 0);
  }
  if (resolved.status != PathStatus::NotFound) {
    return FailWith<BOOL>(Detail::Win32ErrorOf(resolved.status), 0);
  }
  std::error_code error;
  // Only the last component is created; a missing parent gives ERROR_PATH_NOT_FOUND instead of a
  // chain of new directories.
  if (!fs::is_directory(fs::path(resolved.host).parent_path(), error)) {
    return FailWith<BOOL>(ERROR_PATH_NOT_FOUND, 0);
  }
  if (!fs::create_directory(resolved.host, error)) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  // Facts left from an earlier object at this host path are dropped, so the new directory starts
  // with no attributes and only the descriptor given here.
  machine->files.erase(resolved.host.str());
  if (!descriptor.empty()) {
    Detail::FileFactsFor(*machine, resolved.host).securityDescriptor = std::move(descriptor);
  }
  return 1;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (path == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32);
  if (resolved.status == PathStatus::File) {
    return FailWith<BOOL>(ERROR_DIRECTORY, 0);
  }
  if (resolved.status != PathStatus::Directory) {
    return FailWith<BOOL>(ErrorOfMissing(resolved), 0);
  }
  // A root and a read-only directory cannot be removed.
  if (resolved.root || IsReadOnly(*machine, resolved.host)) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  std::error_code error;
  // An error while checking for emptiness is reported as not empty.
  if (!fs::is_empty(resolved.host, error) || error) {
    return FailWith<BOOL>(ERROR_DIR_NOT_EMPTY, 0);
  }
  if (!fs::remove(resolved.host, error)) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  // The removed directory's facts are dropped with it.
  machine->files.erase(resolved.host.str());
  return 1;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  if (path == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32);
  if (resolved.status != PathStatus::File && resolved.status != PathStatus::Directory) {
    return FailWith<BOOL>(ErrorOfMissing(resolved), 0);
  }
  // Only the settable bits are stored and FILE_ATTRIBUTE_NORMAL is cleared, so passing NORMAL
  // alone stores 0; the attributes are kept as facts and the host file's mode is not touched.
  Detail::FileFactsFor(*machine, resolved.host).attributes = attributes & kSettableAttributes & ~FILE_ATTRIBUTE_NORMAL;
  return 1;
}

HANDLE CreateFileW(LPCWSTR path, ACCESS_MASK desiredAccess, DWORD /*shareMode*/,
                   const SECURITY_ATTRIBUTES* /*attributes*/, DWORD creationDisposition, DWORD /*flagsAndAttributes*/,
                   HANDLE /*templateFile*/) {
  // The disposition must lie between CREATE_NEW and TRUNCATE_EXISTING; share mode, security, flags
  // and template are ignored.
  if (path == nullptr || creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
    return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  const ACCESS_MASK access = MapAccess(desiredAccess);
  const bool writes = (access & FILE_WRITE_DATA) != 0;
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32);
  // Directories, devices and denied paths cannot be opened as files.
  if (resolved.status == PathStatus::Directory || resolved.status == PathStatus::Denied ||
      resolved.status == PathStatus::Device) {
    return FailWith<HANDLE>(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  const bool exists = resolved.status == PathStatus::File;
  if (!exists && resolved.status != PathStatus::NotFound) {
    return FailWith<HANDLE>(Detail::Win32ErrorOf(resolved.status), INVALID_HANDLE_VALUE);
  }
  std::error_code error;
  if (!exists && !fs::is_directory(fs::path(resolved.host).parent_path(), error)) {
    return FailWith<HANDLE>(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  // Any FILE_WRITE_DATA bit in the mapped access opens read-write; otherwise the file is opened
  // read-only.
  int flags = writes ? O_RDWR : O_RDONLY;
  switch (creationDisposition) {
    case CREATE_NEW:
      if (exists) {
        return FailWith<HANDLE>(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
      }
      flags |= O_CREAT;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      if (!exists) {
        return FailWith<HANDLE>(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
      }
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!exists) {
        return FailWith<HANDLE>(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
      }
      if (!writes) {
        return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
      }
      flags |= O_TRUNC;
      break;
  }
  // Writing to or truncating an existing read-only file is refused, while reading it is allowed.
  if (exists && (writes || (flags & O_TRUNC) != 0) && IsReadOnly(*machine, resolved.host)) {
    return FailWith<HANDLE>(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  // OPEN_ALWAYS with GENERIC_READ on a missing file opens O_RDWR|O_CREAT, yet the handle's access
  // still lacks FILE_WRITE_DATA, so WriteFile refuses it.
  if ((flags & O_CREAT) != 0 && !writes) {
    flags = (flags & ~O_RDONLY) | O_RDWR;  // creating needs a writable descriptor on Linux
  }
  // New files get mode 0644 on the host, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(resolved.host.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Any failure to open is reported as ERROR_ACCESS_DENIED.
    return FailWith<HANDLE>(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  if (!exists) {
    machine->files.erase(resolved.host.str());  // a new file keeps nothing of an earlier one
  }
  Detail::FileObject file;
  file.hostPath = resolved.host;
  file.fileSystem = u"NTFS";
  file.fd = Detail::UniqueFd(fd);
  // The handle records the mapped access, not the descriptor's mode, and WriteFile checks that
  // access.
  const HANDLE handle = Detail::AddHandle(*machine, Detail::HandleEntry{access, std::move(file)});
  // A success still sets the last error: ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS
  // found the file, otherwise ERROR_SUCCESS.
  if (exists && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS)) {
    Detail::SetThreadLastError(ERROR_ALREADY_EXISTS);
  } else {
    Detail::SetThreadLastError(ERROR_SUCCESS);
  }
  return handle;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped) {
  // Zeroed first, so every failure reports 0 bytes written.
  if (bytesWritten != nullptr) {
    *bytesWritten = 0;
  }
  // Overlapped writes are refused, and a null buffer is accepted only for zero bytes.
  if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, file);
  if (entry == nullptr || !std::holds_alternative<Detail::FileObject>(entry->object)) {
    return FailWith<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  auto& open = std::get<Detail::FileObject>(entry->object);
  // The handle needs FILE_WRITE_DATA, must not be a directory and must hold a descriptor.
  if ((entry->access & FILE_WRITE_DATA) == 0 || open.directory || open.fd.Get() < 0) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  // pwrite at the handle's own position leaves the descriptor's offset alone: two 10-byte writes
  // land at 0 and at 10.
  const ssize_t written = ::pwrite(open.fd.Get(), buffer, bytesToWrite, static_cast<off_t>(open.position));
  if (written < 0) {
    return FailWith<BOOL>(ERROR_GEN_FAILURE, 0);
  }
  // A short write advances the position only by the bytes written and still succeeds.
  open.position += static_cast<uint64_t>(written);
  if (bytesWritten != nullptr) {
    *bytesWritten = static_cast<DWORD>(written);
  }
  return 1;
}

}  // namespace Vexo::Os
