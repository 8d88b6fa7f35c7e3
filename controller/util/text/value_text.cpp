/*
 * Turns raw values into text: registry data through a table that maps each type to a decoding, IP
 * address bytes through FormatAddressBytes, and XML node content converted from UTF-8. Registry
 * numbers are read in the type's byte order and printed by FormatNumber as the flags ask.
 */
#include "controller/util/text/value_text.h"

#include "controller/util/text/address_bytes_text.h"
#include "platform/maker/kvlutil/kvlutil.h"
#include "platform/maker/kvlxml/kvlxml.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

enum class RegistryValueKind { Text, Number32, Number32BigEndian, Number64 };

struct RegistryTypeRow {
  uint32_t type;
  RegistryValueKind kind;
};
// Searched linearly by type; a type absent from the table reaches the empty result after the loop.
constexpr RegistryTypeRow kRegistryTypes[] = {
    // clang-format off
    {Os::REG_SZ, RegistryValueKind::Text},
    {Os::REG_EXPAND_SZ, RegistryValueKind::Text},
    {Os::REG_LINK, RegistryValueKind::Text},
    {Os::REG_MULTI_SZ, RegistryValueKind::Text},
    {Os::REG_DWORD, RegistryValueKind::Number32},
    {Os::REG_DWORD_BIG_ENDIAN, RegistryValueKind::Number32BigEndian},
    {Os::REG_QWORD, RegistryValueKind::Number64},
    // clang-format on
};

// Byte i lands at bit 8 * i: {0xFF, 0, 0, 0} reads 255.
uint64_t ReadLittleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    value |= uint64_t{bytes[i]} << (8 * i);
  }
  return value;
}

// Each byte shifts the earlier ones up: {0, 0, 0, 0xFF} reads 255.
uint64_t ReadBigEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

// The number as the "%s%s%s" format of the flags would print it: prefix
// "0x" (flag 4), zero padding to `width` digits unless flag 1, upper-case
// hexadecimal unless flag 2 (decimal).
std::u16string FormatNumber(uint64_t value, size_t width, uint32_t flags) {
  constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  const uint64_t base = (flags & kRegistryNumberDecimal) != 0 ? 10 : 16;
  std::u16string digits;
  // A do-while so that zero still gives the digit "0". For 255 with width 8: flags 0 give "FF"
  // padded to "000000FF", flags 2 give "00000255", flags 3 give "255".
  do {
    digits.insert(digits.begin(), kDigits[value % base]);
    value /= base;
  } while (value != 0);
  if ((flags & kRegistryNumberNoWidth) == 0 && digits.size() < width) {
    digits.insert(0, width - digits.size(), u'0');
  }
  return (flags & kRegistryNumberHexPrefix) != 0 ? u"0x" + digits : digits;
}

}  // namespace

std::u16string IpAddressToText(const uint8_t* bytes, uint32_t length) { return FormatAddressBytes(bytes, length); }

std::u16string FormatRegistryValueText(uint32_t type, const void* data, uint32_t size, uint32_t flags) {
  if (data == nullptr || size == 0) {
    return {};
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (const RegistryTypeRow& row : kRegistryTypes) {
    if (row.type != type) {
      continue;
    }
    switch (row.kind) {
      case RegistryValueKind::Text: {
        // Two bytes per unit, low byte first; an odd last byte is dropped, so size 5 gives two
        // units.
        std::u16string text(size / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i) {
          text[i] = static_cast<char16_t>(ReadLittleEndian(bytes + 2 * i, 2));
        }
        return text;
      }
      case RegistryValueKind::Number32:
        // The size is checked before any byte is read; bytes past the first 4 (8) are ignored.
        return size < 4 ? std::u16string() : FormatNumber(ReadLittleEndian(bytes, 4), 8, flags);
      case RegistryValueKind::Number32BigEndian:
        return size < 4 ? std::u16string() : FormatNumber(ReadBigEndian(bytes, 4), 8, flags);
      case RegistryValueKind::Number64:
        return size < 8 ? std::u16string() : FormatNumber(ReadLittleEndian(bytes, 8), 16, flags);
    }
  }
  return {};
}

std::u16string GetXmlNodeTextW(KvlXmlNode* node) {
  char* content = XML_NodeGetContent(node);
  if (content == nullptr) {
    return {};
  }
  // The XML content is freed as soon as it is converted, and the UTF-16 buffer once it is copied,
  // whichever return is taken.
  char16_t* wide = charconv_UTF8ToUTF16(content, -1, 0);
  XML_Free(content);
  if (wide == nullptr) {
    return {};
  }
  std::u16string text(wide);
  charconv_FreeBuffer(&wide);
  return text;
}

}  // namespace Vexo::Controller
