/*
 * Builds a version resource on demand from the version string tables the machine keeps for a file,
 * and parses such resources for VerQueryValueW. ResourceOf resolves the path under the machine
 * lock and finds the file's facts; BuildVersionResource nests blocks made by Node, each a
 * little-endian header (total length, value length, type), a NUL-terminated UTF-16 key, the value,
 * then the children, each on a 4-byte boundary. GetFileVersionInfoSizeW and GetFileVersionInfoW
 * each rebuild the resource, so the size one returns matches what the other copies while the facts
 * stay unchanged. VerQueryValueW walks the caller's copy with ReadNode and FindChild and returns
 * pointers into it.
 */
#include "platform/os/file_version.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/machine_state.h"
#include "platform/os/paths.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;

// VS_FIXEDFILEINFO: 13 DWORDs, of which the signature, the structure
// version, the file OS (32-bit Windows NT) and the file type (application)
// are set.
constexpr size_t kFixedFileInfoSize = 52;
constexpr DWORD kFixedFileInfoSignature = 0xFEEF04BD;
constexpr DWORD kFixedFileInfoVersion = 0x00010000;
constexpr DWORD kFileOsNtWindows32 = 0x00040004;
constexpr DWORD kFileTypeApplication = 1;

// wType values; ReadNode counts a text value's length in UTF-16 units and a binary value's in
// bytes.
constexpr WORD kBinaryValue = 0;
constexpr WORD kTextValue = 1;
constexpr size_t kNodeHeaderSize = 6;  // wLength, wValueLength, wType

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t AlignUp(size_t value) { return (value + 3) / 4 * 4; }

// Stores the value little-endian, low byte first.
void PutWord(std::vector<BYTE>& bytes, size_t offset, WORD value) {
  bytes[offset] = static_cast<BYTE>(value & 0xFF);
  bytes[offset + 1] = static_cast<BYTE>(value >> 8);
}

void AppendDword(std::vector<BYTE>& bytes, DWORD value) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
  }
}

// Writes each unit low byte first, then a NUL unit; ReadNode stops reading a key at that
// terminator.
void AppendText(std::vector<BYTE>& bytes, std::u16string_view text) {
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

// One block of the resource: header, key, value, then its children, each on
// a 32-bit boundary; its length leaves out any padding after it.
std::vector<BYTE> Node(std::u16string_view key, const std::vector<BYTE>& value, WORD valueLength, WORD type,
                       const std::vector<std::vector<BYTE>>& children) {
  // Reserves the header as zeros; it is filled in last, once the full length is known.
  std::vector<BYTE> bytes(kNodeHeaderSize, 0);
  AppendText(bytes, key);
  bytes.resize(AlignUp(bytes.size()), 0);
  bytes.insert(bytes.end(), value.begin(), value.end());
  for (const auto& child : children) {
    bytes.resize(AlignUp(bytes.size()), 0);
    bytes.insert(bytes.end(), child.begin(), child.end());
  }
  // Written after all children are appended, so it covers the whole block but not the padding a
  // parent adds before the next sibling.
  PutWord(bytes, 0, static_cast<WORD>(bytes.size()));
  PutWord(bytes, 2, valueLength);
  PutWord(bytes, 4, type);
  return bytes;
}

std::u16string TableKey(const VersionStringTable& table) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Language 0x0409 with code page 0x04B0 packs to 0x040904B0, and the loop, filling from the last
  // digit, yields "040904b0"; the lowercase digits still match queries in either case because
  // FindChild ignores case.
  const DWORD packed = (static_cast<DWORD>(table.language) << 16) | table.codePage;
  std::u16string key(8, u'0');
  for (int i = 0; i < 8; ++i) {
    key[static_cast<size_t>(7 - i)] = kDigits[(packed >> (4 * i)) & 0xF];
  }
  return key;
}

std::vector<BYTE> BuildVersionResource(const std::vector<VersionStringTable>& tables) {
  std::vector<BYTE> fixed;
  AppendDword(fixed, kFixedFileInfoSignature);
  AppendDword(fixed, kFixedFileInfoVersion);
  for (int i = 0; i < 7; ++i) {
    AppendDword(fixed, 0);  // versions, flags mask, flags
  }
  AppendDword(fixed, kFileOsNtWindows32);
  AppendDword(fixed, kFileTypeApplication);
  AppendDword(fixed, 0);  // subtype
  AppendDword(fixed, 0);  // date
  // The 2 + 7 + 4 DWORDs already make 52 bytes; the resize keeps the block at exactly
  // kFixedFileInfoSize.
  fixed.resize(kFixedFileInfoSize, 0);

  std::vector<std::vector<BYTE>> stringTables;
  std::vector<BYTE> translations;
  for (const auto& table : tables) {
    std::vector<std::vector<BYTE>> strings;
    for (const auto& [name, text] : table.strings) {
      std::vector<BYTE> value;
      AppendText(value, text);
      // The length is in UTF-16 units including the NUL, so "1.0" gives 4.
      strings.push_back(Node(name, value, static_cast<WORD>(text.size() + 1), kTextValue, {}));
    }
    // A table block has no value of its own, only its string children.
    stringTables.push_back(Node(TableKey(table), {}, 0, kTextValue, strings));
    // Here the language is the low WORD, the reverse of the key's packing, so the bytes read
    // language first: 0x0409 and 0x04B0 append 09 04 B0 04.
    AppendDword(translations, static_cast<DWORD>(table.language) | (static_cast<DWORD>(table.codePage) << 16));
  }
  // A binary value, so its length is in bytes: 4 per table.
  const std::vector<BYTE> translation =
      Node(u"Translation", translations, static_cast<WORD>(translations.size()), kBinaryValue, {});
  return Node(u"VS_VERSION_INFO", fixed, kFixedFileInfoSize, kBinaryValue,
              {Node(u"StringFileInfo", {}, 0, kTextValue, stringTables),
               Node(u"VarFileInfo", {}, 0, kTextValue, {translation})});
}

// The version resource of a file, or nullopt with the error to answer.
std::optional<std::vector<BYTE>> ResourceOf(LPCWSTR fileName, DWORD& error) {
  if (fileName == nullptr) {
    error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, fileName, Detail::PathSyntax::Win32);
  if (resolved.status != Detail::PathStatus::File) {
    // A directory is reported as ERROR_ACCESS_DENIED; any other status is mapped by Win32ErrorOf.
    error =
        resolved.status == Detail::PathStatus::Directory ? ERROR_ACCESS_DENIED : Detail::Win32ErrorOf(resolved.status);
    return std::nullopt;
  }
  const Detail::FileFacts* facts = Detail::FindFileFacts(*machine, resolved.host);
  // Missing facts and an empty table list both mean the file has no resource.
  if (facts == nullptr || facts->version.empty()) {
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return std::nullopt;
  }
  return BuildVersionResource(facts->version);
}

WORD ReadWord(const BYTE* bytes, size_t offset) { return static_cast<WORD>(bytes[offset] | (bytes[offset + 1] << 8)); }

// A block of a version resource, as VerQueryValueW walks it.
struct NodeView {
  const BYTE* start = nullptr;
  size_t length = 0;
  WORD valueLength = 0;
  WORD type = 0;
  std::u16string key;
  size_t valueOffset = 0;
  size_t childrenOffset = 0;
};

NodeView ReadNode(const BYTE* start) {
  NodeView node;
  node.start = start;
  node.length = ReadWord(start, 0);
  node.valueLength = ReadWord(start, 2);
  node.type = ReadWord(start, 4);
  size_t at = kNodeHeaderSize;
  // Collects key units until a NUL or the end of the block.
  while (at + 1 < node.length && ReadWord(start, at) != 0) {
    node.key += static_cast<char16_t>(ReadWord(start, at));
    at += 2;
  }
  // Skips the NUL and aligns: for "VS_VERSION_INFO" (15 units) the key ends at 36, the value
  // starts at AlignUp(38) = 40, and the 52-byte value puts the children at 92.
  node.valueOffset = AlignUp(at + 2);
  const size_t valueBytes = node.type == kTextValue ? node.valueLength * sizeof(char16_t) : node.valueLength;
  node.childrenOffset = AlignUp(node.valueOffset + valueBytes);
  return node;
}

std::optional<NodeView> FindChild(const NodeView& parent, std::u16string_view key) {
  size_t at = parent.childrenOffset;
  while (at + kNodeHeaderSize <= parent.length) {
    const NodeView child = ReadNode(parent.start + at);
    // A length this small would leave the position unchanged after AlignUp and loop forever, so
    // the scan stops.
    if (child.length < kNodeHeaderSize) {
      break;
    }
    if (Detail::EqualsNoCase(child.key, key)) {
      return child;
    }
    // The next sibling begins at the next 4-byte boundary after this one.
    at = AlignUp(at + child.length);
  }
  return std::nullopt;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
  // The handle output is always zero; GetFileVersionInfoW ignores it.
  if (handle != nullptr) {
    *handle = 0;
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::vector<BYTE>> resource = ResourceOf(fileName, error);
  return resource ? static_cast<DWORD>(resource->size()) : FailWith<DWORD>(error, 0);
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD /*handle*/, DWORD length, LPVOID data) {
  if (data == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::vector<BYTE>> resource = ResourceOf(fileName, error);
  if (!resource) {
    return FailWith<BOOL>(error, 0);
  }
  // A buffer that is too small fails outright, and nothing is copied.
  if (length < resource->size()) {
    return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  std::memcpy(data, resource->data(), resource->size());
  return 1;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  NodeView node = ReadNode(static_cast<const BYTE*>(block));
  const std::u16string_view path(subBlock);
  size_t start = 0;
  // Splits the path on backslashes and skips empty segments, so "\" stays at the root and
  // "\StringFileInfo\040904b0\ProductName" descends three levels.
  while (start < path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      std::optional<NodeView> child = FindChild(node, path.substr(start, end - start));
      if (!child) {
        return FailWith<BOOL>(ERROR_RESOURCE_TYPE_NOT_FOUND, 0);
      }
      node = *child;
    }
    start = end + 1;
  }
  // Blocks that carry only children, such as StringFileInfo, have no value and fail; the root
  // returns the fixed file info.
  if (node.valueLength == 0) {
    return FailWith<BOOL>(ERROR_RESOURCE_TYPE_NOT_FOUND, 0);
  }
  *buffer = const_cast<BYTE*>(node.start + node.valueOffset);
  // The length is in units for text values and in bytes for binary ones, as stored in the header.
  if (length != nullptr) {
    *length = node.valueLength;
  }
  return 1;
}

}  // namespace Vexo::Os
