#include "controller/util/files/native_file_utils.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/text/process_locale.h"
#include "framework/byte_order.h"
#include "framework/vexo_result.h"
#include "platform/maker/kvlutil/kvlutil.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"

namespace Vexo::Controller {
namespace {

constexpr std::u16string_view kNativeFileUtilsExtendedLengthPrefix = u"\\\\?\\";
constexpr std::u16string_view kNativeFileUtilsNtObjectPrefix = u"\\??\\";
constexpr std::u16string_view kNativeFileUtilsUncMarker = u"UNC\\";
constexpr std::u16string_view kUncLead = u"\\\\";  // \\server\share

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
bool IsWildcard(char16_t unit) { return unit == u'*' || unit == u'?' || unit == u'<' || unit == u'>' || unit == u'"'; }

constexpr uint32_t kCrcSeed = 0xFFFFFFFF;

std::u16string_view WithoutPrefix(std::u16string_view path) {
  if (path.starts_with(kNativeFileUtilsExtendedLengthPrefix) || path.starts_with(kNativeFileUtilsNtObjectPrefix)) {
    path.remove_prefix(kNativeFileUtilsExtendedLengthPrefix.size());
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
  return Os::OBJECT_ATTRIBUTES{sizeof(Os::OBJECT_ATTRIBUTES), nullptr, &name,
                               Os::OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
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

// Writes the NT form of a directory at `out`: \\server\share ->
// \??\UNC\server\share; C:\dir (or UNC\server\share left by a stripped
// "\\?\") -> \??\C:\dir. Answers where it ends; at most the directory's
// length and eight units more.
char16_t* WriteDirectoryNtPath(std::u16string_view directory, char16_t* out) {
  directory = WithoutPrefix(directory);
  out = WriteText(out, kNativeFileUtilsNtObjectPrefix);
  if (directory.starts_with(kUncLead)) {
    out = WriteText(out, kNativeFileUtilsUncMarker);
    directory.remove_prefix(kUncLead.size());
  }
  return WriteText(out, directory);
}

uint64_t LoadU64(const uint8_t* bytes) { return uint64_t{LoadU32(bytes + 4)} << 32 | LoadU32(bytes); }

// Copies `text` into `room` (of at least its length) followed by a NUL, and
// answers the copy as a zero-terminated text reads it: up to its first NUL
// unit. The smallest unit, found while copying, tells whether there is one.
std::u16string_view TerminatedCopy(TextRoom& room, std::u16string_view text) {
  char16_t* const copy = room.Data();
  char16_t smallest = 0xFFFF;
  for (size_t index = 0; index < text.size(); ++index) {
    copy[index] = text[index];
    smallest = std::min(smallest, text[index]);
  }
  copy[text.size()] = u'\0';
  const std::u16string_view terminated(copy, text.size());
  return smallest == 0 ? terminated.substr(0, terminated.find(u'\0')) : terminated;
}

// The context of QueryDirectoryEntryCall: the path handed to the wrapper with
// its length, and the entry to fill.
struct DirectoryEntryQuery {
  std::u16string_view path;
  FileDirectoryInfo* info;
};

uint32_t QueryDirectoryEntryCall(const char16_t* /*path*/, void* context) {
  const auto* query = static_cast<const DirectoryEntryQuery*>(context);
  return QueryDirectoryEntry(query->path, *query->info) ? 1 : 0;
}

// \\server\..., \\?\UNC\... or \??\UNC\...
bool IsUncPath(std::u16string_view path) {
  const std::u16string_view plain = WithoutPrefix(path);
  if (plain.size() != path.size()) {
    return plain.starts_with(kNativeFileUtilsUncMarker);
  }
  return path.starts_with(kUncLead);
}

}  // namespace

Os::HANDLE OpenFileByNtPath(std::u16string_view path, Os::HANDLE token) {
  std::u16string ntPath = std::u16string(kNativeFileUtilsNtObjectPrefix) + std::u16string(WithoutPrefix(path));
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
  // One pass back from the end to the last backslash finds the name's first
  // ':' (a stream name follows it) and its first wildcard.
  size_t nameStart = path.size();
  size_t nameEnd = path.size();
  size_t firstWildcard = std::u16string_view::npos;
  for (; nameStart > 0 && path[nameStart - 1] != u'\\'; --nameStart) {
    const char16_t unit = path[nameStart - 1];
    if (unit == u':') {
      nameEnd = nameStart - 1;
    } else if (IsWildcard(unit)) {
      firstWildcard = nameStart - 1;
    }
  }
  if (nameStart == 0) {
    return false;  // no backslash
  }
  const size_t lastBackslash = nameStart - 1;
  std::u16string_view directory = path.substr(0, lastBackslash);
  if (directory.ends_with(u':')) {
    directory = path.substr(0, lastBackslash + 1);  // a drive root keeps its backslash
  }
  const std::u16string_view name = path.substr(nameStart, nameEnd - nameStart);
  if (name.empty() || firstWildcard < nameEnd) {
    return false;
  }

  // One room holds the directory's NT path and the entry's name, each
  // followed by a NUL.
  TextRoom room(kNativeFileUtilsNtObjectPrefix.size() + kNativeFileUtilsUncMarker.size() + directory.size() + 1 +
                name.size());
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
  // 8-byte aligned entries; not cleared, since only the fixed fields of the
  // entry that a successful query wrote are read.
  uint64_t buffer[kDirectoryQueryBufferSize / sizeof(uint64_t)];
  const Os::NTSTATUS status =
      CallNtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, kDirectoryQueryBufferSize,
                               Os::FileDirectoryInformation, 1, &entryCounted, 1);
  Os::CloseHandle(handle);
  if (!Os::NT_SUCCESS(status)) {
    return false;
  }
  const auto* entry = reinterpret_cast<const uint8_t*>(buffer);
  info.creationTime = LoadU64(entry + kEntryCreationTime);
  info.lastAccessTime = LoadU64(entry + kEntryLastAccessTime);
  info.lastWriteTime = LoadU64(entry + kEntryLastWriteTime);
  const uint64_t size = LoadU64(entry + kEntryEndOfFile);
  info.sizeHigh = static_cast<uint32_t>(size >> 32);
  info.sizeLow = static_cast<uint32_t>(size);
  info.attributes = LoadU32(entry + kEntryAttributes);
  return true;
}

bool GetFileDirectoryInfo(std::u16string_view path, FileDirectoryInfo& info, Os::HANDLE token) {
  if (path.empty()) {
    return false;
  }
  TextRoom room(path.size());
  const std::u16string_view terminated = TerminatedCopy(room, path);
  const char16_t* const pathText = terminated.data();
  DirectoryEntryQuery query{terminated, &info};
  if (RunImpersonatedNoRedirect(&QueryDirectoryEntryCall, token, pathText, &query) != 0) {
    return true;
  }
  if (token == nullptr || IsUncPath(path)) {
    return false;
  }
  // The user may not see the file; the service itself may.
  return RunImpersonatedNoRedirect(&QueryDirectoryEntryCall, nullptr, pathText, &query) != 0;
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
  FileDirectoryInfo info;
  return ComputeFileUid(token, path, uid, info);
}

uint32_t ComputeFileUid(Os::HANDLE token, std::u16string_view path, FileUid& uid, FileDirectoryInfo& info) {
  uid = FileUid{};
  info = FileDirectoryInfo{};
  if (!GetFileDirectoryInfo(path, info, token)) {
    return VEXO_E_NO_ENTRY;
  }
  // CRC-32 of the upper-cased path's UTF-16 little-endian bytes (the units'
  // own bytes on this little-endian machine), fed in pieces through room on
  // the stack.
  char16_t upper[256];
  uint32_t crc = kCrcSeed;
  for (size_t start = 0; start < path.size(); start += std::size(upper)) {
    const std::u16string_view piece = path.substr(start, std::size(upper));
    ProcessLocale::ToUpperInto(piece, upper);
    crc = CRC32_Mem(upper, piece.size() * sizeof(char16_t), crc);
  }
  uid[0] = ~crc;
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
