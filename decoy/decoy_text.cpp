/*
 * Small text helpers for paths: UTF-8 and UTF-16 conversion, ASCII-only lower-casing, the
 * long-path prefix, a recycle-bin test and the rendering of 4- and 16-byte addresses.
 */
#include "decoy/decoy_text.h"

#include "platform/text/text.h"

namespace Vexo::Decoy {

std::string WideToUtf8(std::u16string_view text) { return Text::Utf16ToUtf8(text); }

std::u16string WidenUtf8(std::string_view text) {
  std::u16string wide = Text::Utf8ToUtf16(text);
  // The converted text is cut at its first NUL unit, dropping anything after it.
  const size_t nul = wide.find(u'\0');
  if (nul != std::u16string::npos) {
    wide.resize(nul);
  }
  return wide;
}

std::string AsciiLowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& byte : lower) {
    // Only A to Z change; other bytes, UTF-8 sequences included, pass through.
    if (byte >= 'A' && byte <= 'Z') {
      byte = static_cast<char>(byte - 'A' + 'a');
    }
  }
  return lower;
}

std::u16string ToLowerWide(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& unit : lower) {
    if (unit >= u'A' && unit <= u'Z') {
      unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
  }
  return lower;
}

std::string StripLongPathPrefix(std::string_view text) {
  return std::string(text.starts_with("\\\\?\\") ? text.substr(4) : text);
}

std::u16string StripLongPathPrefix(std::u16string_view text) {
  return std::u16string(text.starts_with(kLongPathPrefix) ? text.substr(kLongPathPrefix.size()) : text);
}

std::u16string AddLongPathPrefix(std::u16string_view path) {
  return std::u16string(kLongPathPrefix) + std::u16string(path);
}

bool IsInRecycleBin(std::u16string_view path) {
  // Matches "$Recycle.Bin" in any case, anywhere in the path.
  return ToLowerWide(path).find(u"$recycle.bin") != std::u16string::npos;
}

std::u16string AddressToText(const std::vector<uint8_t>& bytes) {
  std::string text;
  if (bytes.size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      text += (i == 0 ? "" : ".") + std::to_string(bytes[i]);
    }
  } else if (bytes.size() == 16) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
      if (i != 0 && i % 2 == 0) {
        text += ':';
      }
      text += kDigits[bytes[i] >> 4];
      text += kDigits[bytes[i] & 0xF];
    }
  }
  return WidenUtf8(text);
}

}  // namespace Vexo::Decoy
