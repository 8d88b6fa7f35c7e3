#include "controller/util/files/native_file_utils.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/text/process_locale.h"
#include "framework/vexo_result.h"
#include "platform/maker/kvlutil/kvlutil.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"

namespace Vexo::Controller {
namespace {

constexpr std::u16string_view kExtendedLengthPrefix = u"\\\\?\\";
constexpr std::u16string_view kNtObjectPrefix = u"\\??\\";
constexpr std::u16string_view kUncMarker = u"UNC\\";

// Generic read, synchronize, read attributes, read data.
constexpr Os::ACCESS_MASK kReadAccess = 0x80100081;
constexpr Os::ULONG kShareAll = Os::FILE_SHARE_READ | Os::FILE_SHARE_WRITE | Os::FILE_SHARE_DELETE;
// Synchronous non-alerting I/O, complete if oplocked; for a file also
// non-directory.
constexpr Os::ULONG kDirectoryOpenOptions = 0x120;
constexpr Os::ULONG kFileOpenOptions = 0x160;
constexpr Os::ULONG kDirectoryQueryBufferSize = 2048;

// Offsets in one FILE_DIRECTORY_INFORMATION entry.
constexpr size_t kEntryCreationTime = 8;
constexpr size_t kEntryLastAccessTime = 16;
constexpr size_t kEntryLastWriteTime = 24;
constexpr size_t kEntryEndOfFile = 40;
constexpr size_t kEntryAttributes = 56;

// Characters that make a directory query's name a pattern: '*', '?' and the
// DOS wildcards '<', '>' and '"'.
constexpr std::u16string_view kWildcardCharacters = u"*?<>\"";

constexpr uint32_t kCrcSeed = 0xFFFFFFFF;

std::u16string_view WithoutPrefix(std::u16string_view path) {
  if (path.starts_with(kExtendedLengthPrefix) || path.starts_with(kNtObjectPrefix)) {
    path.remove_prefix(kExtendedLengthPrefix.size());
  }
  return path;
}

// A counted string over the `units` units at `text`, which must stay alive
// and be followed by a NUL; false when the text is too long for the 16-bit
// byte length.
bool MakeCountedString(char16_t* text, size_t units, Os::UNICODE_STRING& counted) {
  const size_t bytes = units * sizeof(char16_t);
  if (bytes + sizeof(char16_t) > 0xFFFF) {
    return false;
  }
  counted.Length = static_cast<Os::USHORT>(bytes);
  counted.MaximumLength = static_cast<Os::USHORT>(bytes + sizeof(char16_t));
  counted.Buffer = text;
  return true;
}

bool MakeCountedString(std::u16string& text, Os::UNICODE_STRING& counted) {
  return MakeCountedString(text.data(), text.size(), counted);
}

Os::OBJECT_ATTRIBUTES CaseInsensitiveAttributes(Os::UNICODE_STRING& name) {
  return Os::OBJECT_ATTRIBUTES{sizeof(Os::OBJECT_ATTRIBUTES), nullptr, &name, Os::OBJ_CASE_INSENSITIVE, nullptr,
                               nullptr};
}

// Room for a text of up to `units` units and its NUL: on the stack for the
// usual path lengths, so that a file query allocates nothing.
class TextRoom {
 public:
  explicit TextRoom(size_t units) {
    if (units + 1 > kStackUnits) {
      m_heap.resize(units + 1);
      m_data = m_heap.data();
    }
  }
  TextRoom(const TextRoom&) = delete;
  TextRoom& operator=(const TextRoom&) = delete;

  char16_t* Data() { return m_data; }

 private:
  static constexpr size_t kStackUnits = 520;
  char16_t m_stack[kStackUnits];
  std::u16string m_heap;
  char16_t* m_data = m_stack;
};

// Writes `text` at `out` and answers where the text ends.
char16_t* WriteText(char16_t* out, std::u16string_view text) { return std::copy(text.begin(), text.end(), out); }

// A NUL-terminated copy of `text` in `room` (of at least its length).
const char16_t* Terminated(TextRoom& room, std::u16string_view text) {
  *WriteText(room.Data(), text) = u'\0';
  return room.Data();
}

// Writes the NT form of a directory at `out`: \\server\share ->
// \??\UNC\server\share; C:\dir (or UNC\server\share left by a stripped
// "\\?\") -> \??\C:\dir. Answers where it ends; at most the directory's
// length and eight units more.
char16_t* WriteDirectoryNtPath(std::u16string_view directory, char16_t* out) {
  directory = WithoutPrefix(directory);
  out = WriteText(out, kNtObjectPrefix);
  if (directory.starts_with(u"\\\\")) {
    out = WriteText(out, kUncMarker);
    directory.remove_prefix(2);
  }
  return WriteText(out, directory);
}

template <typename Value>
Value ReadAt(const uint8_t* bytes, size_t offset) {
  Value value = 0;
  for (size_t i = 0; i < sizeof(Value); ++i) {
    value |= static_cast<Value>(static_cast<Value>(bytes[offset + i]) << (8 * i));
  }
  return value;
}

uint32_t QueryDirectoryEntryCall(const char16_t* path, void* context) {
  return QueryDirectoryEntry(path, *static_cast<FileDirectoryInfo*>(context)) ? 1 : 0;
}

// \\server\..., \\?\UNC\... or \??\UNC\...
bool IsUncPath(std::u16string_view path) {
  const std::u16string_view plain = WithoutPrefix(path);
  if (plain.size() != path.size()) {
    return plain.starts_with(kUncMarker);
  }
  return path.starts_with(u"\\\\");
}

}  // namespace

Os::HANDLE OpenFileByNtPath(std::u16string_view path, Os::HANDLE token) {
  std::u16string ntPath = std::u16string(kNtObjectPrefix) + std::u16string(WithoutPrefix(path));
  Os::UNICODE_STRING name{};
  if (!MakeCountedString(ntPath, name)) {
    return Os::INVALID_HANDLE_VALUE;
  }
  Os::OBJECT_ATTRIBUTES attributes = CaseInsensitiveAttributes(name);
  Os::IO_STATUS_BLOCK ioStatus{};
  Os::HANDLE file = nullptr;
  NtOpenFileArguments arguments{&file, kReadAccess, &attributes, &ioStatus, kShareAll, kFileOpenOptions};
  const std::u16string pathText(path);
  const auto status =
      static_cast<Os::NTSTATUS>(RunImpersonatedNoRedirect(&NtOpenFileCall, token, pathText.c_str(), &arguments));
  if (!Os::NT_SUCCESS(status)) {
    return Os::INVALID_HANDLE_VALUE;
  }
  if (Os::GetFileType(file) != Os::FILE_TYPE_DISK) {
    Os::CloseHandle(file);
    return Os::INVALID_HANDLE_VALUE;
  }
  return file;
}

bool QueryDirectoryEntry(std::u16string_view path, FileDirectoryInfo& info) {
  info = FileDirectoryInfo{};
  const size_t lastBackslash = path.rfind(u'\\');
  if (lastBackslash == std::u16string_view::npos) {
    return false;
  }
  std::u16string_view directory = path.substr(0, lastBackslash);
  if (directory.ends_with(u':')) {
    directory = path.substr(0, lastBackslash + 1);  // a drive root keeps its backslash
  }
  std::u16string_view name = path.substr(lastBackslash + 1);
  name = name.substr(0, name.find(u':'));
  if (name.empty() || name.find_first_of(kWildcardCharacters) != std::u16string_view::npos) {
    return false;
  }

  // One room holds the directory's NT path and the entry's name, each
  // followed by a NUL.
  TextRoom room(kNtObjectPrefix.size() + kUncMarker.size() + directory.size() + 1 + name.size());
  char16_t* const directoryNt = room.Data();
  char16_t* const directoryEnd = WriteDirectoryNtPath(directory, directoryNt);
  *directoryEnd = u'\0';
  char16_t* const entryName = directoryEnd + 1;
  *WriteText(entryName, name) = u'\0';
  Os::UNICODE_STRING directoryCounted{};
  Os::UNICODE_STRING entryCounted{};
  if (!MakeCountedString(directoryNt, static_cast<size_t>(directoryEnd - directoryNt), directoryCounted) ||
      !MakeCountedString(entryName, name.size(), entryCounted)) {
    return false;
  }
  Os::OBJECT_ATTRIBUTES attributes = CaseInsensitiveAttributes(directoryCounted);
  Os::IO_STATUS_BLOCK ioStatus{};
  Os::HANDLE handle = nullptr;
  if (!Os::NT_SUCCESS(CallNtOpenFile(&handle, kReadAccess, &attributes, &ioStatus, kShareAll, kDirectoryOpenOptions))) {
    return false;
  }
  uint64_t buffer[kDirectoryQueryBufferSize / sizeof(uint64_t)] = {};  // 8-byte aligned entries
  const Os::NTSTATUS status =
      CallNtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, kDirectoryQueryBufferSize,
                               Os::FileDirectoryInformation, 1, &entryCounted, 1);
  Os::CloseHandle(handle);
  if (!Os::NT_SUCCESS(status)) {
    return false;
  }
  const auto* entry = reinterpret_cast<const uint8_t*>(buffer);
  info.creationTime = ReadAt<uint64_t>(entry, kEntryCreationTime);
  info.lastAccessTime = ReadAt<uint64_t>(entry, kEntryLastAccessTime);
  info.lastWriteTime = ReadAt<uint64_t>(entry, kEntryLastWriteTime);
  const uint64_t size = ReadAt<uint64_t>(entry, kEntryEndOfFile);
  info.sizeHigh = static_cast<uint32_t>(size >> 32);
  info.sizeLow = static_cast<uint32_t>(size);
  info.attributes = ReadAt<uint32_t>(entry, kEntryAttributes);
  return true;
}

bool GetFileDirectoryInfo(std::u16string_view path, FileDirectoryInfo& info, Os::HANDLE token) {
  if (path.empty()) {
    return false;
  }
  TextRoom room(path.size());
  const char16_t* const pathText = Terminated(room, path);
  if (RunImpersonatedNoRedirect(&QueryDirectoryEntryCall, token, pathText, &info) != 0) {
    return true;
  }
  if (token == nullptr || IsUncPath(path)) {
    return false;
  }
  // The user may not see the file; the service itself may.
  return RunImpersonatedNoRedirect(&QueryDirectoryEntryCall, nullptr, pathText, &info) != 0;
}

uint64_t GetFileLatestTime(std::u16string_view path, Os::HANDLE token) {
  FileDirectoryInfo info;
  if (!GetFileDirectoryInfo(path, info, token)) {
    return 0;
  }
  return std::max(info.creationTime, info.lastWriteTime);
}

uint64_t GetFileSizeByPath(std::u16string_view path, Os::HANDLE token) {
  FileDirectoryInfo info;
  if (!GetFileDirectoryInfo(path, info, token)) {
    return 0;
  }
  return uint64_t{info.sizeHigh} << 32 | info.sizeLow;
}

uint32_t ComputeFileUid(Os::HANDLE token, std::u16string_view path, FileUid& uid) {
  uid = FileUid{};
  FileDirectoryInfo info;
  if (!GetFileDirectoryInfo(path, info, token)) {
    return VEXO_E_NO_ENTRY;
  }
  // CRC-32 of the upper-cased path's UTF-16 little-endian bytes, fed in
  // pieces through a buffer on the stack.
  uint8_t bytes[512];
  uint32_t crc = kCrcSeed;
  size_t used = 0;
  for (char16_t unit : path) {
    const char16_t upper = ProcessLocale::ToUpper(unit);
    bytes[used++] = static_cast<uint8_t>(upper & 0xFF);
    bytes[used++] = static_cast<uint8_t>(upper >> 8);
    if (used == sizeof(bytes)) {
      crc = CRC32_Mem(bytes, used, crc);
      used = 0;
    }
  }
  uid[0] = ~CRC32_Mem(bytes, used, crc);
  uid[1] = info.sizeLow;
  uid[2] = static_cast<uint32_t>(info.lastWriteTime);
  uid[3] = info.sizeHigh ^ static_cast<uint32_t>(info.lastWriteTime >> 32);
  return 0;
}

int32_t FileExists(std::u16string_view path) {
  const std::u16string pathText(path);
  Os::WIN32_FIND_DATAW data{};
  const Os::HANDLE find = Os::FindFirstFileW(pathText.c_str(), &data);
  if (find == Os::INVALID_HANDLE_VALUE) {
    return -1;
  }
  Os::FindClose(find);
  return static_cast<int32_t>(data.dwFileAttributes);
}

}  // namespace Vexo::Controller
