// Case mapping (one unit to one unit, language-neutral) and the two
// case-insensitive comparisons.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/text.h"

namespace {

using namespace Vexo::Text;

TEST(TextCase, UnitMappingTable) {
  const struct {
    char16_t unit;
    char16_t upper;
    char16_t lower;
  } cases[] = {
      {u'a', u'A', u'a'},
      {u'Z', u'Z', u'z'},
      {u'5', u'5', u'5'},
      {u'\\', u'\\', u'\\'},
      {u'\u00E9', u'\u00C9', u'\u00E9'},  // é É
      {u'\u00C9', u'\u00C9', u'\u00E9'},
      {u'\u00DF', u'\u00DF', u'\u00DF'},  // ß has no one-unit upper case
      {u'\u00FF', u'\u0178', u'\u00FF'},  // ÿ Ÿ
      {u'i', u'I', u'i'},                 // no Turkish dotted capital I
      {u'I', u'I', u'i'},                 // no Turkish dotless small i
      {u'\u0131', u'I', u'\u0131'},       // dotless ı
      {u'\u0130', u'\u0130', u'i'},       // İ
      {u'\u01C6', u'\u01C4', u'\u01C6'},  // dž DŽ
      {u'\u03C2', u'\u03A3', u'\u03C2'},  // final sigma
      {u'\u0434', u'\u0414', u'\u0434'},  // Cyrillic д Д
      {u'\u212A', u'\u212A', u'k'},       // Kelvin sign
      {u'\uFF41', u'\uFF21', u'\uFF41'},  // fullwidth a A
      {u'\u4E2D', u'\u4E2D', u'\u4E2D'},
      {char16_t{0xD801}, char16_t{0xD801}, char16_t{0xD801}},  // surrogates map to themselves
      {char16_t{0xDC28}, char16_t{0xDC28}, char16_t{0xDC28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit U+" << std::hex << static_cast<int>(c.unit));
    EXPECT_EQ(ToUpper(c.unit), c.upper);
    EXPECT_EQ(ToLower(c.unit), c.lower);
  }
}

TEST(TextCase, TextMappingKeepsLength) {
  // U+10428 (a lower-case letter outside the BMP) is written as two units and
  // is left alone by a unit-wise mapping.
  const std::u16string text{u'c', 0xD801, 0xDC28, u'\u00DF', u'\u00E9', u'x'};
  const std::u16string upper{u'C', 0xD801, 0xDC28, u'\u00DF', u'\u00C9', u'X'};
  EXPECT_EQ(ToUpper(text), upper);
  EXPECT_EQ(ToLower(upper), (std::u16string{u'c', 0xD801, 0xDC28, u'\u00DF', u'\u00E9', u'x'}));
  EXPECT_EQ(ToUpper(u""), u"");
}

TEST(TextCase, NarrowUpperCaseTouchesAsciiLettersOnly) {
  // "päth-ñ.exe" in UTF-8: the multi-byte sequences must come through intact.
  EXPECT_EQ(ToUpperNarrow("p\xC3\xA4th-\xC3\xB1.exe"), "P\xC3\xA4TH-\xC3\xB1.EXE");
  EXPECT_EQ(ToUpperNarrow(std::string("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(ToUpperNarrow("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
}

int Sign(int value) { return (value > 0) - (value < 0); }

TEST(TextCase, CompareNoCaseTable) {
  const struct {
    std::u16string a;
    std::u16string b;
    int processLocale;  // CompareNoCase
    int asciiOnly;      // CompareNoCaseAscii
  } cases[] = {
      {u"", u"", 0, 0},
      {u"C:\\Windows", u"c:\\WINDOWS", 0, 0},
      {u"\u00C9cole", u"\u00E9COLE", 0, -1},  // É/é fold only with the process locale
      {u"\u0414\u043E\u043C", u"\u0434\u041E\u041C", 0, -1},
      {u"\u212A", u"k", 0, 1},  // Kelvin sign lower-cases to k
      {u"a", u"B", -1, -1},
      {u"B", u"a", 1, 1},
      {u"_", u"A", -1, -1},  // folded to lower case: '_' (0x5F) sorts before 'a' (0x61)
      {u"ab", u"ABC", -1, -1},
      {u"ABC", u"ab", 1, 1},
      {u"\u00DF", u"SS", 1, 1},  // no multi-unit folding
      {u"\u0131", u"I", 1, 1},   // dotless i is not a case variant of I here
      {std::u16string(u"a\0b", 3), std::u16string(u"A\0C", 3), -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Sign(CompareNoCase(c.a, c.b)), c.processLocale);
    EXPECT_EQ(Sign(CompareNoCase(c.b, c.a)), -c.processLocale);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.processLocale == 0);
    EXPECT_EQ(Sign(CompareNoCaseAscii(c.a, c.b)), c.asciiOnly);
    EXPECT_EQ(EqualsNoCaseAscii(c.a, c.b), c.asciiOnly == 0);
  }
}

}  // namespace
