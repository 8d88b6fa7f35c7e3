// Case-insensitive comparisons and case mapping with the process locale,
// and the one comparison that keeps the run-time library's ASCII rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "platform/text/text.h"

namespace {

using namespace Vexo::Controller;

TEST(TextCompare, CompareNoCaseNLooksAtMostCountUnits) {
  EXPECT_EQ(CompareNoCaseN(u"C:\\WINDOWS\\a", u"c:\\windows\\b", 11), 0);
  EXPECT_LT(CompareNoCaseN(u"C:\\WINDOWS\\a", u"c:\\windows\\b", 12), 0);
  EXPECT_GT(CompareNoCaseN(u"abc", u"ab", 3), 0);  // the shorter text orders first
  EXPECT_EQ(CompareNoCaseN(u"abc", u"ab", 2), 0);
  EXPECT_EQ(CompareNoCaseN(u"x", u"y", 0), 0);
  EXPECT_EQ(CompareNoCaseN(u"\u00C9T\u00C9", u"\u00E9t\u00E9", 3), 0);  // beyond ASCII
}

TEST(TextCompare, EqualityIgnoresCaseWithTheProcessLocale) {
  EXPECT_TRUE(EqualsNoCaseW(u"Explorer.EXE", u"explorer.exe"));
  EXPECT_TRUE(EqualsNoCaseW(u"\u0416", u"\u0436"));  // Cyrillic Zhe
  EXPECT_FALSE(EqualsNoCaseW(u"explorer.exe", u"explorer.ex"));
  EXPECT_TRUE(EqualsNoCaseSz(u"LSASS.EXE", u"lsass.exe"));
  EXPECT_FALSE(EqualsNoCaseSz(u"", nullptr));
  EXPECT_TRUE(EqualsNoCaseSz(u"", u""));
}

// Equality answers as the case-insensitive order's 0 does, for equal and
// unequal units, letters beyond ASCII, units without a one-unit mapping and
// lone surrogates.
TEST(TextCompare, EqualityAgreesWithTheOrder) {
  const std::u16string texts[] = {u"",
                                  u"3|WINDOWS|\\explorer.exe",
                                  u"3|windows|\\EXPLORER.EXE",
                                  u"3|WINDOWS|\\explorer.exf",
                                  u"3|WINDOWS|\\explorer.ex",
                                  u"\u00C9T\u00C9",
                                  u"\u00E9t\u00E9",
                                  u"\u0130",
                                  u"i",
                                  u"\u212A",
                                  u"k",
                                  u"\u00DF",
                                  u"\u1E9E",
                                  std::u16string(1, u'\xD800'),
                                  std::u16string(1, u'\xDC00')};
  for (const std::u16string& a : texts) {
    for (const std::u16string& b : texts) {
      EXPECT_EQ(EqualsNoCaseW(a, b), ProcessLocale::CompareNoCase(a, b) == 0)
          << std::string(a.begin(), a.end()) << " / " << std::string(b.begin(), b.end());
    }
  }
}

TEST(TextCompare, ContainsNoCaseFindsAWholeItem) {
  const std::vector<std::u16string> items = {u"procexp.exe", u"TASKMGR.EXE"};
  EXPECT_TRUE(ContainsNoCaseW(u"taskmgr.exe", items));
  EXPECT_FALSE(ContainsNoCaseW(u"taskmgr", items));
  EXPECT_FALSE(ContainsNoCaseW(u"taskmgr.exe", {}));
  EXPECT_FALSE(ContainsNoCaseW(nullptr, items));
}

TEST(TextCompare, MatchesAnyNoCaseWholeOrAsSubstring) {
  const char16_t* const items[] = {u"mshta.exe", nullptr, u"\u00C9COLE", u"POWERSHELL"};
  const struct {
    const char16_t* text;
    bool asSubstring;
    bool hit;
  } cases[] = {
      {u"MSHTA.EXE", false, true},
      {u"c:\\x\\mshta.exe", false, false},
      {u"c:\\x\\mshta.exe", true, true},
      {u"run powershell -enc", true, true},
      {u"powershel", true, false},
      {u"", true, false},
      // Whole-text equality folds ASCII letters only; the substring test
      // uses the process locale.
      {u"\u00E9cole", false, false},
      {u"\u00C9COLE", false, true},
      {u"une \u00E9cole", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesAnyNoCase(c.text, items, 4, c.asSubstring), c.hit);
  }
  EXPECT_FALSE(MatchesAnyNoCase(u"mshta.exe", items, 0, false));
  EXPECT_FALSE(MatchesAnyNoCase(nullptr, items, 4, true));
}

TEST(TextCompare, PrefixAndSuffixTests) {
  EXPECT_TRUE(StartsWithNoCase(u"\\\\?\\unc\\srv", u"\\\\?\\UNC\\"));
  EXPECT_TRUE(StartsWithNoCase(u"abc", u""));
  EXPECT_FALSE(StartsWithNoCase(u"ab", u"abc"));
  EXPECT_TRUE(EndsWithNoCase(u"C:\\X\\SETUP.Exe", u".exe"));
  EXPECT_TRUE(EndsWithNoCase(u"abc", u""));
  EXPECT_FALSE(EndsWithNoCase(u"exe", u".exe"));
  EXPECT_FALSE(EndsWithNoCase(u"a.exe", nullptr));
  EXPECT_TRUE(StartsWithW(u"3|SYSTEM|\\x", u"3|SYSTEM|"));
  EXPECT_FALSE(StartsWithW(u"3|system|\\x", u"3|SYSTEM|"));
  EXPECT_FALSE(StartsWithW(u"3|", u"3|SYSTEM|"));
}

TEST(TextCompare, CaseMappingKeepsTheLength) {
  EXPECT_EQ(ToUpperW(u"c:\\stra\u00DFe\\\u00E9"), u"C:\\STRA\u00DFE\\\u00C9");  // sharp s has no one-unit upper case
  EXPECT_EQ(ToLowerW(u"C:\\\u0416"), u"c:\\\u0436");
  const std::u16string surrogates{u'a', 0xD801, 0xDC28};  // a Deseret letter stays as it is
  EXPECT_EQ(ToUpperW(surrogates), (std::u16string{u'A', 0xD801, 0xDC28}));
  EXPECT_EQ(ProcessLocale::ToUpperBytes("caf\xC3\xA9.exe"), "CAF\xC3\xA9.EXE");
}

// The locale answers ASCII itself and every unit as the text module maps
// it, so that a text upper-cased unit by unit or whole (and the prefix and
// suffix tests) agree everywhere.
TEST(TextCompare, EveryUnitMapsAsTheTextModuleMapsIt) {
  for (uint32_t value = 0; value <= 0xFFFF; ++value) {
    const auto unit = static_cast<char16_t>(value);
    ASSERT_EQ(ProcessLocale::ToUpper(unit), Vexo::Text::ToUpper(unit)) << value;
    ASSERT_EQ(ProcessLocale::ToUpper(std::u16string_view(&unit, 1)), std::u16string(1, Vexo::Text::ToUpper(unit)))
        << value;
  }
  EXPECT_TRUE(StartsWithNoCase(u"\u00E9t\u00E9.txt", u"\u00C9T\u00C9"));
  EXPECT_TRUE(EndsWithNoCase(u"C:\\\u0436.EXE", u"\u0416.exe"));
}

TEST(TextCompare, TrimTrailingSpacesStopsAtAnyOtherCharacter) {
  const struct {
    std::u16string text;
    std::u16string trimmed;
  } cases[] = {
      // clang-format off
      {u"ab \t ", u"ab \t"},
      {u"ab  ", u"ab"},
      {u"   ", u""},
      {u"", u""},
      {u" a", u" a"},
      {u"a\u00A0", u"a\u00A0"},
      // clang-format on
  };
  for (auto c : cases) {
    TrimTrailingSpacesW(c.text);
    EXPECT_EQ(c.text, c.trimmed);
  }
}

}  // namespace
