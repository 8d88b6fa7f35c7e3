// The one text module: UTF conversions, case mapping, case-insensitive
// comparison and character classes over UTF-16 texts, backed by ICU so that
// every component maps and compares texts identically (hashes of upper-cased
// paths depend on it), and the C runtime's reading of a number from a text.
//
// The controller's process locale is the user's default locale; here it is
// one fixed, language-neutral locale: Unicode simple case mappings without
// language-specific rules (no Turkish dotted/dotless i), the same on every
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Text {

// UTF-8 <-> UTF-16. Ill-formed input (invalid or truncated UTF-8 sequences,
// unpaired surrogates) becomes U+FFFD rather than failing; embedded NULs are
// converted like any other character.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The machine's ANSI code page to UTF-16, as MultiByteToWideChar converts it.
// The simulated machines run the Western code page, Windows-1252: one unit
// per byte, 0x80-0x9F to the code page's letters and signs (0x80 is U+20AC),
// its five unassigned bytes to the C1 controls of the same value, as Windows
// does. Embedded NULs are converted like any other byte.
std::u16string AnsiToUtf16(std::string_view text);

// Simple (one unit to one unit) case mapping of the process locale, as the
// Windows locale functions map UTF-16 texts: the length never changes, a unit
// without a one-unit mapping (surrogates, 'ß') stays as it is.
std::u16string ToUpper(std::u16string_view text);
std::u16string ToLower(std::u16string_view text);
char16_t ToUpper(char16_t unit);
char16_t ToLower(char16_t unit);

// Byte-by-byte upper-casing of a narrow (UTF-8) text: only ASCII letters
// change, so multi-byte sequences stay intact and the length never changes.
std::string ToUpperNarrow(std::string_view text);

// Case-insensitive ordering with the process locale, as the C runtime's
// locale-aware comparison does it: every unit is lower-cased (ToLower), then
// the units are compared as unsigned 16-bit values; a text that is a prefix
// of the other orders first. Negative, 0 or positive.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// The C runtime's comparison in its default "C" locale: only the ASCII
// letters A-Z and a-z are folded (to lower case); every other unit must match
// exactly. Negative, 0 or positive.
int CompareNoCaseAscii(std::u16string_view a, std::u16string_view b);
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b);

// Character classes of one UTF-16 unit with the C runtime's wide-character
// semantics on Windows (iswdigit, iswpunct, iswspace, iswalpha, iswalnum),
// taken from the Unicode character database:
// - digit: decimal digits of any script (general category Nd), e.g. '0'-'9',
//   fullwidth and Arabic-Indic digits;
// - punct: punctuation and symbols of any kind (categories P* and S*) and
//   numbers that are not decimal digits (No: superscripts, fractions),
//   unless alphabetic;
// - space: Unicode white space (TAB to CR, blank, NEL, no-break and
//   ideographic spaces, line and paragraph separators);
// - alpha: linguistic characters (the Alphabetic property: letters of every
//   script, syllables, ideographs, letter numbers, dependent vowel signs);
// - alnum: alpha or digit.
// A surrogate unit belongs to no class.
bool IsDigit(char16_t unit);
bool IsPunct(char16_t unit);
bool IsSpace(char16_t unit);
bool IsAlpha(char16_t unit);
bool IsAlnum(char16_t unit);

// The number at the start of a text as the C runtime's _wtoi reads it:
// leading blanks (' ' and TAB to CR), an optional sign, then the decimal
// digits '0'-'9' up to the first other unit; 0 without digits, the 32-bit
// limits on overflow (INT32_MIN and INT32_MAX); no hexadecimal form.
int32_t WideTextToInt(std::u16string_view text);

// The count of UTF-16 units before a text's NUL (the names, paths and
// answers components hand each other). Four units a step, each read only
// once the ones before it were not the NUL: nothing past the text is read.
inline size_t UnitCount(const char16_t* text) {
  size_t count = 0;
  for (;;) {
    if (text[count] == u'\0') return count;
    if (text[count + 1] == u'\0') return count + 1;
    if (text[count + 2] == u'\0') return count + 2;
    if (text[count + 3] == u'\0') return count + 3;
    count += 4;
  }
}

}  // namespace Vexo::Text
