// Character classes of UTF-16 units with the Windows C runtime's meaning of
// iswdigit, iswpunct, iswspace, iswalpha and iswalnum.
#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace {

using namespace Vexo::Text;

// Bit flags, so a row could hold several classes; kNone sets none, which makes every predicate
// expected false for that unit.
enum Class { kNone = 0, kDigit = 1, kPunct = 2, kSpace = 4, kAlpha = 8 };

// One expectation row: the unit, its expected classes as a mask, and a label that SCOPED_TRACE
// prints on failure.
struct Row {
  char16_t unit;
  // A mask of Class bits. Each table row sets at most one bit, which agrees with the disjointness
  // test below.
  int classes;
  const char* what;
};

// One row per unit, grouped by block.
constexpr Row kClassTable[] = {
    // ASCII
    {u'0', kDigit, "digit zero"},
    {u'9', kDigit, "digit nine"},
    {u'a', kAlpha, "small a"},
    {u'Z', kAlpha, "capital Z"},
    {u' ', kSpace, "space"},
    {u'\t', kSpace, "tab"},
    {u'\n', kSpace, "line feed"},
    {u'\v', kSpace, "vertical tab"},
    {u'\f', kSpace, "form feed"},
    {u'\r', kSpace, "carriage return"},
    {u'!', kPunct, "exclamation mark"},
    {u'$', kPunct, "dollar sign (currency symbol)"},
    {u'+', kPunct, "plus sign (math symbol)"},
    {u'^', kPunct, "circumflex (modifier symbol)"},
    {u'_', kPunct, "low line"},
    {u'|', kPunct, "vertical line"},
    {u'~', kPunct, "tilde"},
    {char16_t{0x00}, kNone, "NUL"},
    {char16_t{0x1F}, kNone, "unit separator (control, not space)"},
    {char16_t{0x7F}, kNone, "DEL"},
    // Latin-1
    {char16_t{0x85}, kSpace, "next line"},
    {u'\u00A0', kSpace, "no-break space"},
    {u'\u00A2', kPunct, "cent sign"},
    {u'\u00A7', kPunct, "section sign"},
    {u'\u00A9', kPunct, "copyright sign"},
    {u'\u00AB', kPunct, "left guillemet"},
    {u'\u00B0', kPunct, "degree sign"},
    {u'\u00B2', kPunct, "superscript two (not a decimal digit)"},
    {u'\u00BD', kPunct, "vulgar fraction one half"},
    {u'\u00D7', kPunct, "multiplication sign"},
    {u'\u00F7', kPunct, "division sign"},
    {u'\u00AA', kAlpha, "feminine ordinal indicator"},
    {u'\u00B5', kAlpha, "micro sign"},
    {u'\u00DF', kAlpha, "sharp s"},
    {u'\u00E9', kAlpha, "e acute"},
    {u'\u0301', kNone, "combining acute accent"},
    // Other scripts and symbols
    {u'\u0414', kAlpha, "Cyrillic capital De"},
    {u'\u0628', kAlpha, "Arabic letter beh"},
    {u'\u060C', kPunct, "Arabic comma"},
    {u'\u0660', kDigit, "Arabic-Indic digit zero"},
    {u'\u0669', kDigit, "Arabic-Indic digit nine"},
    {u'\u06F4', kDigit, "extended Arabic-Indic digit four"},
    {u'\u0966', kDigit, "Devanagari digit zero"},
    {u'\u0E3F', kPunct, "Thai baht sign"},
    {u'\u2028', kSpace, "line separator"},
    {u'\u2029', kSpace, "paragraph separator"},
    {u'\u200B', kNone, "zero width space (format character)"},
    {u'\u20AC', kPunct, "euro sign"},
    {u'\u2160', kAlpha, "Roman numeral one (letter number)"},
    {u'\u24B6', kAlpha, "circled capital A (alphabetic symbol)"},
    // CJK
    {u'\u3000', kSpace, "ideographic space"},
    {u'\u3001', kPunct, "ideographic comma"},
    {u'\u3002', kPunct, "ideographic full stop"},
    {u'\u300C', kPunct, "left corner bracket"},
    {u'\u300D', kPunct, "right corner bracket"},
    {u'\u3007', kAlpha, "ideographic number zero"},
    {u'\u3042', kAlpha, "hiragana a"},
    {u'\u30A2', kAlpha, "katakana a"},
    {u'\u4E2D', kAlpha, "CJK ideograph"},
    {u'\uAC00', kAlpha, "Hangul syllable ga"},
    // Fullwidth forms
    {u'\uFF10', kDigit, "fullwidth digit zero"},
    {u'\uFF19', kDigit, "fullwidth digit nine"},
    {u'\uFF01', kPunct, "fullwidth exclamation mark"},
    {u'\uFF0C', kPunct, "fullwidth comma"},
    {u'\uFF21', kAlpha, "fullwidth capital A"},
    // Surrogates, private use, non-characters
    {char16_t{0xD800}, kNone, "first high surrogate"},
    {char16_t{0xDBFF}, kNone, "last high surrogate"},
    {char16_t{0xDC00}, kNone, "first low surrogate"},
    {char16_t{0xDFFF}, kNone, "last low surrogate"},
    {char16_t{0xE000}, kNone, "private use"},
    {char16_t{0xFEFF}, kNone, "byte order mark"},
    {char16_t{0xFFFF}, kNone, "non-character"},
};

// Checks each table row against all five predicates, so an unexpected extra class fails as well as
// a missing one.
TEST(TextCharacterClass, ClassifiedUnits) {
  for (const Row& row : kClassTable) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(IsDigit(row.unit), (row.classes & kDigit) != 0);
    EXPECT_EQ(IsPunct(row.unit), (row.classes & kPunct) != 0);
    EXPECT_EQ(IsSpace(row.unit), (row.classes & kSpace) != 0);
    EXPECT_EQ(IsAlpha(row.unit), (row.classes & kAlpha) != 0);
    // Alnum is not listed in the table; it is derived from the mask. '0' (kDigit) expects true,
    // while '!' (kPunct) expects false.
    EXPECT_EQ(IsAlnum(row.unit), (row.classes & (kAlpha | kDigit)) != 0);
  }
}

// The four classes are disjoint: a digit is not a letter, an alphabetic
// symbol is not punctuation, white space is nothing else.
TEST(TextCharacterClass, NoUnitIsInTwoClasses) {
  // The counter is uint32_t because a char16_t counter would wrap after 0xFFFF, so value <= 0xFFFF
  // would always hold and the loop would never end.
  for (uint32_t value = 0; value <= 0xFFFF; ++value) {
    const auto unit = static_cast<char16_t>(value);
    // int{bool} turns each answer into 0 or 1, so count is the number of classes that claim the
    // unit.
    const int count = int{IsDigit(unit)} + int{IsPunct(unit)} + int{IsSpace(unit)} + int{IsAlpha(unit)};
    // ASSERT stops the test at the first unit in two classes, so at most one failure is reported
    // instead of up to 65536.
    ASSERT_LE(count, 1) << "unit U+" << std::hex << value;
  }
}

}  // namespace
