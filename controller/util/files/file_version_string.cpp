/*
 * Reads one text field from a file's version resource. The whole resource is loaded into a buffer,
 * the first language and code-page pair of its translation table selects the string table, and the
 * field is looked up in that table and cut at its first zero character.
 */
#include "controller/util/files/file_version_string.h"

#include <cstdint>
#include <vector>

#include "platform/os/file_version.h"

namespace Vexo::Controller {
namespace {

constexpr char16_t kTranslationBlock[] = u"\\VarFileInfo\\Translation";
constexpr std::u16string_view kStringTablePrefix = u"\\StringFileInfo\\";

// Four lower-case hexadecimal digits ("%04x").
void AppendHex4(std::u16string& out, uint16_t value) {
  constexpr char16_t kDigits[] = u"0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kDigits[(value >> shift) & 0xF];
  }
}

// Reads the index-th 16-bit word as little-endian: bytes 09 04 give 0x0409.
uint16_t ReadWord(const void* bytes, size_t index) {
  const auto* at = static_cast<const uint8_t*>(bytes) + index * 2;
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

}  // namespace

std::u16string GetFileVersionString(std::u16string_view file, std::u16string_view fieldName) {
  const std::u16string fileText(file);
  Os::DWORD handle = 0;
  const Os::DWORD size = Os::GetFileVersionInfoSizeW(fileText.c_str(), &handle);
  if (size == 0) {
    return {};
  }
  std::vector<uint8_t> resource(size, 0);
  if (Os::GetFileVersionInfoW(fileText.c_str(), handle, size, resource.data()) == 0) {
    return {};
  }
  void* translation = nullptr;
  Os::UINT translationBytes = 0;
  if (Os::VerQueryValueW(resource.data(), kTranslationBlock, &translation, &translationBytes) == 0 ||
      translation == nullptr || translationBytes < 4) {
    return {};
  }
  // Traced: language 0x0409 and code page 0x04b0 give "\StringFileInfo\040904b0\FileDescription".
  std::u16string block(kStringTablePrefix);
  AppendHex4(block, ReadWord(translation, 0));  // language
  AppendHex4(block, ReadWord(translation, 1));  // code page
  block += u'\\';
  block += fieldName;
  void* value = nullptr;
  Os::UINT valueUnits = 0;
  if (Os::VerQueryValueW(resource.data(), block.c_str(), &value, &valueUnits) == 0 || value == nullptr) {
    return {};
  }
  const std::u16string_view text(static_cast<const char16_t*>(value), valueUnits);
  // The length the query reports may include the terminating zero, so the text is cut at the first
  // zero character.
  return std::u16string(text.substr(0, text.find(u'\0')));
}

}  // namespace Vexo::Controller
