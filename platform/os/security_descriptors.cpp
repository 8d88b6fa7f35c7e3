/*
 * Turns SDDL text into an opaque descriptor block and reads the text back out. The block is the
 * four-byte marker, then the text's length in UTF-16 units as a little-endian 32-bit number, then
 * the text and a NUL. ConvertStringSecurityDescriptorToSecurityDescriptorW builds such a block
 * with malloc, and SecurityDescriptorText recognises one by its marker.
 * CreationSecurityDescriptorText reports the text recorded with a file or directory in the file
 * side table.
 */
#include "platform/os/security_descriptors.h"

#include <cstdlib>
#include <cstring>

#include "platform/os/machine_state.h"
#include "platform/os/paths.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;

constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;

// A descriptor block: the marker, the text's length in units, then the text
// and its NUL.
constexpr char kMarker[4] = {'V', 'X', 'S', 'D'};
constexpr size_t kHeaderSize = 8;

// Checks only the first section tag, so "D:" alone passes and nothing after the colon is
// inspected.
bool IsWellFormed(std::u16string_view text) {
  if (text.size() < 2 || text[1] != u':') {
    return false;
  }
  return text[0] == u'O' || text[0] == u'G' || text[0] == u'D' || text[0] == u'S';
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size) {
  if (text == nullptr || descriptor == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  if (revision != SDDL_REVISION_1) {
    return FailWith<BOOL>(ERROR_UNKNOWN_REVISION, 0);
  }
  const std::u16string_view sddl(text);
  if (!IsWellFormed(sddl)) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // For example, "D:P" (3 units) needs 8 + 4 * 2 = 16 bytes: the header, three units and the NUL.
  const size_t bytes = kHeaderSize + (sddl.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<BYTE*>(std::malloc(bytes));
  if (block == nullptr) {
    return FailWith<BOOL>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  std::memcpy(block, kMarker, sizeof(kMarker));
  const auto units = static_cast<uint32_t>(sddl.size());
  for (size_t i = 0; i < 4; ++i) {
    block[4 + i] = static_cast<BYTE>(units >> (8 * i));
  }
  std::memcpy(block + kHeaderSize, sddl.data(), sddl.size() * sizeof(char16_t));
  std::memset(block + kHeaderSize + sddl.size() * sizeof(char16_t), 0, sizeof(char16_t));
  *descriptor = block;
  if (size != nullptr) {
    *size = static_cast<ULONG>(bytes);
  }
  return 1;
}

std::optional<std::u16string> CreationSecurityDescriptorText(std::u16string_view path) {
  Detail::MachineLock machine;
  const Detail::ResolvedPath resolved = Detail::ResolvePath(*machine, path, Detail::PathSyntax::Win32, false);
  if (resolved.status != Detail::PathStatus::File && resolved.status != Detail::PathStatus::Directory) {
    return std::nullopt;
  }
  const Detail::FileFacts* facts = Detail::FindFileFacts(*machine, resolved.host);
  // An existing path with no side-table entry gives an empty text, not nullopt.
  return facts == nullptr ? std::u16string() : facts->securityDescriptor;
}

namespace Detail {

std::optional<std::u16string> SecurityDescriptorText(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) {
    return std::nullopt;
  }
  const auto* block = static_cast<const BYTE*>(descriptor);
  if (std::memcmp(block, kMarker, sizeof(kMarker)) != 0) {
    return std::nullopt;
  }
  uint32_t units = 0;
  for (size_t i = 0; i < 4; ++i) {
    units |= static_cast<uint32_t>(block[4 + i]) << (8 * i);
  }
  // The length comes from the header, and the NUL stored after the text is not copied.
  std::u16string text(units, u'\0');
  std::memcpy(text.data(), block + kHeaderSize, units * sizeof(char16_t));
  return text;
}

}  // namespace Detail

}  // namespace Vexo::Os
