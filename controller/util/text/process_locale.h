// ProcessLocale: the controller's one locale for case-insensitive comparison
// and case mapping. Every helper of the controller that compares or maps
// letters without regard to case goes through it, so that a path upper-cased
// here hashes and compares the same everywhere.
//
// It is the text module's fixed, language-neutral locale (simple one-unit
// Unicode case mappings, the same on every machine). It holds no state, so
// it is usable from any thread at any time: there is nothing to create
// before the first use or to free after the last.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Controller {

class ProcessLocale {
 public:
  ProcessLocale() = delete;

  // One UTF-16 unit to upper or lower case (a unit without a one-unit
  // mapping stays as it is). ASCII maps only its letters, as the text
  // module does; paths are mostly ASCII, so that case is answered here.
  static char16_t ToUpper(char16_t unit) {
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
    return ToUpperBeyondAscii(unit);
  }
  static char16_t ToLower(char16_t unit);

  // Unit-by-unit mappings of a text; the length never changes.
  static std::u16string ToUpper(std::u16string_view text);
  // The same upper-casing written at `out` (room for text.size() units),
  // without making a text. ASCII texts, the usual paths, are mapped in one
  // pass without a branch per unit; a text with any other unit is mapped
  // again unit by unit.
  static void ToUpperInto(std::u16string_view text, char16_t* out) {
    char16_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char16_t unit = text[i];
      seen |= unit;
      out[i] = static_cast<char16_t>(unit - (static_cast<char16_t>(unit - u'a') < 26 ? u'a' - u'A' : 0));
    }
    if (seen >= 0x80) {
      for (size_t i = 0; i < text.size(); ++i) out[i] = ToUpper(text[i]);
    }
  }
  static std::u16string ToLower(std::u16string_view text);

  // The single-byte upper-case mapping of narrow (UTF-8) text: only ASCII
  // letters change, so multi-byte sequences stay intact.
  static std::string ToUpperBytes(std::string_view text);

  // Case-insensitive order: negative, 0 or positive; a text that is a prefix
  // of the other orders first.
  static int CompareNoCase(std::u16string_view a, std::u16string_view b);
  // CompareNoCase(a, b) == 0: equal lengths and units that lower alike; a
  // unit equal to its counterpart is not mapped.
  static bool EqualsLowerCased(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i] && ToLower(a[i]) != ToLower(b[i])) return false;
    }
    return true;
  }
  // ToUpper(a) == ToUpper(b), unit by unit, without making either text.
  static bool EqualsUpperCased(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i] && ToUpper(a[i]) != ToUpper(b[i])) return false;
    }
    return true;
  }

 private:
  static char16_t ToUpperBeyondAscii(char16_t unit);
};

}  // namespace Vexo::Controller
