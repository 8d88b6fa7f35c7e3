/*
 * Implements the native file calls over the simulated machine state. OpenObject resolves an NT
 * path under the machine lock, maps the asked rights to file rights and stores a device or file
 * object in the handle table. Later calls reach that object through FileOf, which checks the
 * handle's kind and the rights it was granted. NtQueryDirectoryFile keeps its scan (the matched
 * entries and the next index) in the file object, so calls on one handle go on with a listing
 * until a restart. The extended-attribute calls parse and check the caller's whole list before
 * taking the lock, then read or change the file's side table; every result goes out through
 * Finish.
 */
#include "platform/os/native_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/machine_state.h"
#include "platform/os/paths.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Detail::MachineState;
using Detail::PathStatus;

// These asserts tie the fixed offsets used with Put and memcpy below to the declared struct
// layouts, so a change to either side stops the build instead of writing names at the wrong place.
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileName) == kFileDirectoryInformationNameOffset);
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaName) == kFileFullEaInformationNameOffset);
static_assert(offsetof(FILE_GET_EA_INFORMATION, EaName) == kFileGetEaInformationNameOffset);

// What the generic rights mean for files.
constexpr ACCESS_MASK kFileGenericRead = 0x00120089;
constexpr ACCESS_MASK kFileGenericWrite = 0x00120116;
constexpr ACCESS_MASK kFileGenericExecute = 0x001200A0;

// Directory entries start on 8-byte boundaries and extended-attribute entries on 4; AllocationSize
// is the size rounded up to 4096-byte clusters; a path resolved without a drive is taken as NTFS.
constexpr size_t kDirectoryEntryAlignment = 8;
constexpr size_t kEaEntryAlignment = 4;
constexpr uint64_t kClusterSize = 4096;
constexpr std::u16string_view kEaFileSystem = u"NTFS";

// GENERIC_ALL or MAXIMUM_ALLOWED grants FILE_ALL_ACCESS plus any specific bits asked for, with
// every generic bit dropped; otherwise each generic bit is replaced by its file mapping and the
// specific bits are kept. FileOf later checks the handle against this mapped mask.
ACCESS_MASK MapFileAccess(ACCESS_MASK access) {
  if ((access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) {
    return FILE_ALL_ACCESS |
           (access & ~(GENERIC_ALL | MAXIMUM_ALLOWED | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE));
  }
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if ((access & GENERIC_READ) != 0) {
    mapped |= kFileGenericRead;
  }
  if ((access & GENERIC_WRITE) != 0) {
    mapped |= kFileGenericWrite;
  }
  if ((access & GENERIC_EXECUTE) != 0) {
    mapped |= kFileGenericExecute;
  }
  return mapped;
}

// Rounds up to a multiple of a nonzero alignment: AlignUp(70, 8) is 77 / 8 * 8 = 72, and
// AlignUp(72, 8) stays 72.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

template <typename Value>
void Put(BYTE* bytes, size_t offset, Value value) {
  std::memcpy(bytes + offset, &value, sizeof(value));
}

template <typename Value>
Value Get(const BYTE* bytes, size_t offset) {
  Value value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// Length counts bytes and is halved to UTF-16 units, so an odd last byte is dropped. A null
// string, or a null buffer with a nonzero length, gives nullopt; a null buffer of length 0 gives
// an empty view.
std::optional<std::u16string_view> CountedText(const UNICODE_STRING* text) {
  if (text == nullptr || (text->Buffer == nullptr && text->Length != 0)) {
    return std::nullopt;
  }
  return std::u16string_view(text->Buffer, text->Length / sizeof(char16_t));
}

// The status block is filled only when one is given, and the status is handed back so a caller can
// return Finish directly.
NTSTATUS Finish(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information) {
  if (ioStatus != nullptr) {
    ioStatus->Status = status;
    ioStatus->Information = information;
  }
  return status;
}

NTSTATUS OpenObject(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                    PIO_STATUS_BLOCK ioStatus, ULONG options) {
  // A relative open or a missing argument fails before *fileHandle is touched; every later failure
  // leaves it null.
  if (fileHandle == nullptr || objectAttributes == nullptr || objectAttributes->RootDirectory != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *fileHandle = nullptr;
  const std::optional<std::u16string_view> path = CountedText(objectAttributes->ObjectName);
  if (!path) {
    return STATUS_INVALID_PARAMETER;
  }
  // The lock is held until return, so path resolution and the handle's insertion see one machine
  // state.
  Detail::MachineLock machine;
  Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, *path, Detail::PathSyntax::Nt);
  const ACCESS_MASK access = MapFileAccess(desiredAccess);
  // A device gets a handle at once: the directory options are not checked for it and no host file
  // is opened.
  if (resolved.status == PathStatus::Device) {
    *fileHandle = Detail::AddHandle(*machine, Detail::HandleEntry{access, Detail::DeviceObject{resolved.device}});
    return Finish(ioStatus, STATUS_SUCCESS, FILE_OPENED);
  }
  if (resolved.status != PathStatus::File && resolved.status != PathStatus::Directory) {
    return Finish(ioStatus, Detail::NtStatusOf(resolved.status), 0);
  }
  const bool directory = resolved.status == PathStatus::Directory;
  if (directory && (options & FILE_NON_DIRECTORY_FILE) != 0) {
    return Finish(ioStatus, STATUS_FILE_IS_A_DIRECTORY, 0);
  }
  if (!directory && (options & FILE_DIRECTORY_FILE) != 0) {
    return Finish(ioStatus, STATUS_NOT_A_DIRECTORY, 0);
  }
  Detail::UniqueFd fd;
  // Only a file gets a host descriptor, opened read-only whatever access was asked; a failing open
  // reports STATUS_ACCESS_DENIED. A directory keeps an empty descriptor.
  if (!directory) {
    fd = Detail::UniqueFd(::open(resolved.host.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
      return Finish(ioStatus, STATUS_ACCESS_DENIED, 0);
    }
  }
  // The file object is made empty where the table holds it and filled
  // there: its path is copied once.
  Detail::HandleEntry* added = nullptr;
  *fileHandle = Detail::AddFileHandle(*machine, access, added);
  auto& file = std::get<Detail::FileObject>(added->object);
  file.hostPath = std::move(resolved.host);
  file.directory = directory;
  file.root = resolved.root;
  // A path resolved without a drive gets the NTFS name, so the extended-attribute calls accept it.
  file.fileSystem = resolved.drive != nullptr ? std::u16string_view(resolved.drive->fileSystem) : kEaFileSystem;
  if (!directory) {
    file.fd = std::move(fd);
  }
  return Finish(ioStatus, STATUS_SUCCESS, FILE_OPENED);
}

// The open file or directory behind a handle with `needed` access.
Detail::FileObject* FileOf(MachineState& machine, HANDLE handle, ACCESS_MASK needed, NTSTATUS& status) {
  // A handle that is unknown or holds something other than a file object (a device included) is
  // STATUS_INVALID_HANDLE; one lacking any of the needed bits is STATUS_ACCESS_DENIED. On failure
  // status is set and null returned.
  Detail::HandleEntry* entry = Detail::FindHandle(machine, handle);
  if (entry == nullptr || !std::holds_alternative<Detail::FileObject>(entry->object)) {
    status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  if ((entry->access & needed) != needed) {
    status = STATUS_ACCESS_DENIED;
    return nullptr;
  }
  return &std::get<Detail::FileObject>(entry->object);
}

// The bytes an entry named `name` takes in a directory listing.
size_t DirectoryEntrySize(std::u16string_view name) {
  // No NUL and no padding: "abc" takes 64 + 3 * 2 = 70 bytes; the caller aligns the start of the
  // next entry.
  return kFileDirectoryInformationNameOffset + name.size() * sizeof(char16_t);
}

// Writes an entry under `name` with the first `nameUnits` units of it.
void WriteDirectoryEntry(BYTE* at, const Detail::DirectoryEntry& entry, std::u16string_view name, size_t nameUnits) {
  // FileNameLength is always the whole name's length even when nameUnits cuts the copy, so a
  // caller given STATUS_BUFFER_OVERFLOW can see how much room the name needs.
  Put<ULONG>(at, 0, 0);  // NextEntryOffset, set when another entry follows
  Put<ULONG>(at, 4, 0);  // FileIndex
  Put<uint64_t>(at, 8, entry.creationTime);
  Put<uint64_t>(at, 16, entry.lastAccessTime);
  Put<uint64_t>(at, 24, entry.lastWriteTime);
  Put<uint64_t>(at, 32, entry.lastWriteTime);  // ChangeTime
  Put<uint64_t>(at, 40, entry.size);
  Put<uint64_t>(at, 48, AlignUp(static_cast<size_t>(entry.size), kClusterSize));
  Put<ULONG>(at, 56, entry.attributes);
  Put<ULONG>(at, 60, static_cast<ULONG>(name.size() * sizeof(char16_t)));
  std::memcpy(at + kFileDirectoryInformationNameOffset, name.data(), nameUnits * sizeof(char16_t));
}

std::string UpperAscii(std::string_view name) { return Vexo::Text::ToUpperNarrow(name); }

bool SupportsExtendedAttributes(const Detail::FileObject& file) {
  return Detail::EqualsNoCase(file.fileSystem, kEaFileSystem);
}

}  // namespace

// The length is capped at 0xFFFC bytes so that MaximumLength, two bytes more, still fits a USHORT.
// Buffer points at the source itself; a null source gives an empty string with a null buffer and
// MaximumLength 0.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (destination == nullptr) {
    return;
  }
  const size_t units = source == nullptr ? 0 : std::u16string_view(source).size();
  const auto length = static_cast<USHORT>(std::min<size_t>(units * sizeof(char16_t), 0xFFFC));
  destination->Length = length;
  destination->MaximumLength = source == nullptr ? 0 : static_cast<USHORT>(length + sizeof(char16_t));
  destination->Buffer = const_cast<PWSTR>(source);
}

NTSTATUS NtOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                    PIO_STATUS_BLOCK ioStatus, ULONG /*shareAccess*/, ULONG openOptions) {
  return OpenObject(fileHandle, desiredAccess, objectAttributes, ioStatus, openOptions);
}

NTSTATUS NtCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatus, LARGE_INTEGER* /*allocationSize*/, ULONG /*fileAttributes*/,
                      ULONG /*shareAccess*/, ULONG createDisposition, ULONG createOptions, PVOID /*eaBuffer*/,
                      ULONG /*eaLength*/) {
  // Only opening an existing object is simulated; every other disposition fails before the path is
  // looked at.
  if (createDisposition != FILE_OPEN) {
    return STATUS_NOT_SUPPORTED;
  }
  return OpenObject(fileHandle, desiredAccess, objectAttributes, ioStatus, createOptions);
}

NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID /*apcContext*/,
                              PIO_STATUS_BLOCK ioStatus, PVOID fileInformation, ULONG length,
                              FILE_INFORMATION_CLASS fileInformationClass, BOOLEAN returnSingleEntry,
                              PUNICODE_STRING fileName, BOOLEAN restartScan) {
  if (event != nullptr || apcRoutine != nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  if (fileInformationClass != FileDirectoryInformation) {
    return STATUS_INVALID_INFO_CLASS;
  }
  if (ioStatus == nullptr || fileInformation == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The buffer must hold at least the fixed part of one entry; a smaller one fails before the
  // handle is looked up.
  if (length < kFileDirectoryInformationNameOffset) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  Detail::MachineLock machine;
  NTSTATUS status = STATUS_SUCCESS;
  Detail::FileObject* directory = FileOf(*machine, fileHandle, FILE_LIST_DIRECTORY, status);
  if (directory == nullptr) {
    return Finish(ioStatus, status, 0);
  }
  if (!directory->directory) {
    return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
  }
  auto* bytes = static_cast<BYTE*>(fileInformation);
  // The first entry of a call is handed out whatever the buffer's size: when
  // it does not fit, its name is cut.
  const auto writeCut = [&](const Detail::DirectoryEntry& entry, std::u16string_view name) {
    // The units that fit follow from the whole buffer: a length of 70 leaves (70 - 64) / 2 = 3
    // units. The entry is written at the buffer's start and Information reports the full length.
    const size_t units = (length - kFileDirectoryInformationNameOffset) / sizeof(char16_t);
    WriteDirectoryEntry(bytes, entry, name, units);
    return Finish(ioStatus, STATUS_BUFFER_OVERFLOW, length);
  };
  // A handle's first query, or a restart, reads the pattern and rebuilds the scan; later calls
  // ignore fileName.
  const bool first = !directory->scanStarted || restartScan != 0;
  if (first) {
    // A counted string that CountedText rejects falls back to "*", like a missing one.
    const std::u16string_view pattern = fileName != nullptr ? CountedText(fileName).value_or(u"*") : u"*";
    directory->scan.clear();
    directory->scanNext = 0;
    directory->scanStarted = true;
    // Here the scan stays empty with scanNext 0, so the next call without a restart finds scanNext
    // at the end and answers STATUS_NO_MORE_FILES.
    if (!pattern.empty() && Detail::IsSingleName(pattern)) {
      // One name: at most one entry, which this call hands out, so that the
      // scan keeps nothing for the next.
      Detail::DirectoryEntry entry;
      if (!Detail::FindNamedEntry(*machine, directory->hostPath, pattern, entry)) {
        return Finish(ioStatus, STATUS_NO_SUCH_FILE, 0);
      }
      // The entry's stored name is preferred; when it is empty the pattern is reported as given.
      const std::u16string_view name = entry.name.empty() ? pattern : std::u16string_view(entry.name);
      if (DirectoryEntrySize(name) > length) {
        return writeCut(entry, name);
      }
      WriteDirectoryEntry(bytes, entry, name, name.size());
      return Finish(ioStatus, STATUS_SUCCESS, DirectoryEntrySize(name));
    }
    directory->scan = Detail::ListMatchingEntries(*machine, directory->hostPath, directory->root, pattern);
  }
  // An empty scan is STATUS_NO_SUCH_FILE on the call that built it and STATUS_NO_MORE_FILES after.
  if (directory->scanNext >= directory->scan.size()) {
    return Finish(ioStatus, first ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES, 0);
  }
  // used is the end of the last written entry; previous is that entry's offset, whose
  // NextEntryOffset is patched when another follows, and SIZE_MAX means none yet.
  size_t used = 0;
  size_t previous = SIZE_MAX;
  while (directory->scanNext < directory->scan.size()) {
    const Detail::DirectoryEntry& entry = directory->scan[directory->scanNext];
    // For names "abc" then "de": the first sits at 0 and ends at 70, the second starts at
    // AlignUp(70, 8) = 72, and the first entry's NextEntryOffset becomes 72.
    const size_t start = AlignUp(used, kDirectoryEntryAlignment);
    const size_t needed = DirectoryEntrySize(entry.name);
    if (start + needed > length) {
      // Only a call's first entry is cut; it is counted as handed out, so the next call goes on
      // with the entry after it instead of repeating it.
      if (previous != SIZE_MAX) {
        break;  // the next call goes on with this entry
      }
      ++directory->scanNext;
      return writeCut(entry, entry.name);
    }
    WriteDirectoryEntry(bytes + start, entry, entry.name, entry.name.size());
    if (previous != SIZE_MAX) {
      Put<ULONG>(bytes, previous, static_cast<ULONG>(start - previous));
    }
    previous = start;
    used = start + needed;
    ++directory->scanNext;
    if (returnSingleEntry != 0) {
      break;
    }
  }
  // Information ends at the last entry's name, without trailing padding.
  return Finish(ioStatus, STATUS_SUCCESS, used);
}

NTSTATUS NtQueryEaFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                       BOOLEAN returnSingleEntry, PVOID eaList, ULONG eaListLength, ULONG* eaIndex,
                       BOOLEAN /*restartScan*/) {
  // Only the list form is simulated; an index query is refused even with a list given.
  if (eaList == nullptr || eaIndex != nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  if (ioStatus == nullptr || buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The names asked for.
  std::vector<std::string> names;
  const auto* list = static_cast<const BYTE*>(eaList);
  // Each list entry needs its 5-byte header inside the list and its name (length at byte 4) inside
  // too; names are taken by length, no NUL needed. An empty list is inconsistent. A nonzero
  // NextEntryOffset must be a multiple of 4 and reach past the name, so entries cannot overlap.
  size_t at = 0;
  while (true) {
    if (at + kFileGetEaInformationNameOffset > eaListLength) {
      return Finish(ioStatus, STATUS_EA_LIST_INCONSISTENT, 0);
    }
    const size_t nameLength = list[at + 4];
    if (at + kFileGetEaInformationNameOffset + nameLength > eaListLength) {
      return Finish(ioStatus, STATUS_EA_LIST_INCONSISTENT, 0);
    }
    names.emplace_back(reinterpret_cast<const char*>(list + at + kFileGetEaInformationNameOffset), nameLength);
    const auto next = Get<ULONG>(list, at);
    if (next == 0) {
      break;
    }
    if (next % kEaEntryAlignment != 0 || next < kFileGetEaInformationNameOffset + nameLength) {
      return Finish(ioStatus, STATUS_EA_LIST_INCONSISTENT, 0);
    }
    at += next;
  }
  // The lock is taken only after parsing, so a bad list is reported even for an invalid handle.
  Detail::MachineLock machine;
  NTSTATUS status = STATUS_SUCCESS;
  Detail::FileObject* file = FileOf(*machine, fileHandle, FILE_READ_EA, status);
  if (file == nullptr) {
    return Finish(ioStatus, status, 0);
  }
  if (!SupportsExtendedAttributes(*file)) {
    return Finish(ioStatus, STATUS_EAS_NOT_SUPPORTED, 0);
  }
  // With no side-table entry for the file, every asked name comes back with a zero value length.
  const Detail::FileFacts* facts = Detail::FindFileFacts(*machine, file->hostPath);
  auto* out = static_cast<BYTE*>(buffer);
  size_t used = 0;
  size_t previous = SIZE_MAX;
  for (const auto& asked : names) {
    // Names compare upper-cased; the loop keeps the last stored match, and each asked name gives
    // its own entry, repeats included.
    const std::string name = UpperAscii(asked);
    const ExtendedAttribute* found = nullptr;
    if (facts != nullptr) {
      for (const auto& attribute : facts->extendedAttributes) {
        if (attribute.name == name) {
          found = &attribute;
        }
      }
    }
    const size_t valueLength = found != nullptr ? found->value.size() : 0;
    const size_t start = AlignUp(used, kEaEntryAlignment);
    // Header, name, NUL, value: name "A" with a 3-byte value takes 8 + 1 + 1 + 3 = 13 bytes, and
    // the next entry starts at AlignUp(13, 4) = 16.
    const size_t size = kFileFullEaInformationNameOffset + name.size() + 1 + valueLength;
    if (start + size > length) {
      // Entries already written stay in the buffer; Information counts their bytes, which is 0
      // with STATUS_BUFFER_TOO_SMALL.
      return Finish(ioStatus, previous == SIZE_MAX ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW, used);
    }
    BYTE* entry = out + start;
    Put<ULONG>(entry, 0, 0);
    Put<BYTE>(entry, 4, found != nullptr ? found->flags : 0);
    Put<BYTE>(entry, 5, static_cast<BYTE>(name.size()));
    Put<USHORT>(entry, 6, static_cast<USHORT>(valueLength));
    std::memcpy(entry + kFileFullEaInformationNameOffset, name.data(), name.size());
    entry[kFileFullEaInformationNameOffset + name.size()] = 0;
    if (valueLength != 0) {
      std::memcpy(entry + kFileFullEaInformationNameOffset + name.size() + 1, found->value.data(), valueLength);
    }
    if (previous != SIZE_MAX) {
      Put<ULONG>(out, previous, static_cast<ULONG>(start - previous));
    }
    previous = start;
    used = start + size;
    if (returnSingleEntry != 0) {
      break;
    }
  }
  return Finish(ioStatus, STATUS_SUCCESS, used);
}

NTSTATUS NtSetEaFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length) {
  if (ioStatus == nullptr || buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Checks the whole list before changing anything.
  std::vector<ExtendedAttribute> changes;
  const auto* bytes = static_cast<const BYTE*>(buffer);
  // Each entry needs an 8-byte header; the name length is at byte 5 and the value length at bytes
  // 6-7. The size check comes first, so the NUL after the name is read only inside the buffer.
  size_t at = 0;
  while (true) {
    if (at + kFileFullEaInformationNameOffset > length) {
      return Finish(ioStatus, STATUS_EA_LIST_INCONSISTENT, 0);
    }
    const size_t nameLength = bytes[at + 5];
    const size_t valueLength = Get<USHORT>(bytes, at + 6);
    const size_t size = kFileFullEaInformationNameOffset + nameLength + 1 + valueLength;
    if (at + size > length || bytes[at + kFileFullEaInformationNameOffset + nameLength] != 0) {
      return Finish(ioStatus, STATUS_EA_LIST_INCONSISTENT, 0);
    }
    const char* name = reinterpret_cast<const char*>(bytes + at + kFileFullEaInformationNameOffset);
    // A name that is empty or holds a NUL is refused, and nothing of the list is applied.
    if (nameLength == 0 || std::any_of(name, name + nameLength, [](char c) { return c == 0; })) {
      return Finish(ioStatus, STATUS_INVALID_EA_NAME, 0);
    }
    const BYTE* value = bytes + at + kFileFullEaInformationNameOffset + nameLength + 1;
    changes.push_back(ExtendedAttribute{UpperAscii(std::string_view(name, nameLength)), bytes[at + 4],
                                        std::vector<BYTE>(value, value + valueLength)});
    const auto next = Get<ULONG>(bytes, at);
    if (next == 0) {
      break;
    }
    // A nonzero NextEntryOffset must be a multiple of 4 and at least this entry's size, so entries
    // cannot overlap.
    if (next % kEaEntryAlignment != 0 || next < size) {
      return Finish(ioStatus, STATUS_EA_LIST_INCONSISTENT, 0);
    }
    at += next;
  }
  Detail::MachineLock machine;
  NTSTATUS status = STATUS_SUCCESS;
  Detail::FileObject* file = FileOf(*machine, fileHandle, FILE_WRITE_EA, status);
  if (file == nullptr) {
    return Finish(ioStatus, status, 0);
  }
  if (!SupportsExtendedAttributes(*file)) {
    return Finish(ioStatus, STATUS_EAS_NOT_SUPPORTED, 0);
  }
  auto& attributes = Detail::FileFactsFor(*machine, file->hostPath).extendedAttributes;
  // Changes apply in list order: each removes every stored attribute of its upper-case name, then
  // a nonempty value is appended. A later entry for the same name in one list wins, and removing
  // an absent name is no error.
  for (auto& change : changes) {
    std::erase_if(attributes, [&](const ExtendedAttribute& attribute) { return attribute.name == change.name; });
    if (!change.value.empty()) {
      attributes.push_back(std::move(change));
    }
  }
  return Finish(ioStatus, STATUS_SUCCESS, 0);
}

// Closes a handle of any kind; one the table does not hold is STATUS_INVALID_HANDLE.
NTSTATUS NtClose(HANDLE handle) {
  Detail::MachineLock machine;
  return Detail::RemoveHandle(*machine, handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

}  // namespace Vexo::Os
