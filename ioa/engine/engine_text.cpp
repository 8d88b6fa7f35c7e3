#include "ioa/engine/engine_text.h"

#include "platform/text/text.h"

namespace Vexo::Ioa {

// ASCII units directly (the text module maps them the same way) in one
// pass, the others through the text module in a second pass when there are
// any.
std::u16string ToUpperCopy(std::u16string_view text) {
  std::u16string upper;
  ToUpperInto(text, upper);
  return upper;
}

void ToUpperInto(std::u16string_view text, std::u16string& upper) {
  upper.resize(text.size());
  char16_t beyondAscii = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    beyondAscii |= static_cast<char16_t>(unit & 0xFF80);
    upper[i] = static_cast<char16_t>(unit - ((unit >= u'a' && unit <= u'z') ? (u'a' - u'A') : 0));
  }
  if (beyondAscii != 0) {
    for (char16_t& unit : upper) {
      if (unit >= 0x80) unit = Text::ToUpper(unit);
    }
  }
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string wide = Text::Utf8ToUtf16(text);
  // The text module replaces ill-formed sequences by U+FFFD; a well-formed
  // text, and only such a text, converts back to the same bytes.
  if (Text::Utf16ToUtf8(wide) != text) return {};
  const size_t nul = wide.find(u'\0');
  if (nul != std::u16string::npos) wide.resize(nul);
  return wide;
}

std::u16string_view GetFileExtensionText(std::u16string_view path) {
  const size_t dot = path.rfind(u'.');
  return dot == std::u16string_view::npos ? path : path.substr(dot + 1);
}

std::optional<std::u16string_view> GetDirectoryPart(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) return std::nullopt;
  return path.substr(0, slash + 1);
}

std::u16string_view UpToNul(std::u16string_view text) {
  const size_t nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

}  // namespace Vexo::Ioa
