// Wildcard matching, splitting into non-empty pieces, and name and extension
// lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "controller/util/text/name_list_match.h"
#include "controller/util/tests/backtrack_to_last_star.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/split_any_of.h"
#include "controller/util/text/wildcard_match.h"

namespace {

using namespace Vexo::Controller;

// Where in the text a match ended, or -1 for no match.
int MatchEnd(const char16_t* text, const char16_t* pattern, bool allowPrefix) {
  // WildcardMatchW returns where the match ended inside text, or nullptr; subtracting text makes
  // that a comparable offset.
  const char16_t* end = WildcardMatchW(text, pattern, allowPrefix);
  return end == nullptr ? -1 : static_cast<int>(end - text);
}

TEST(WildcardMatchTest, BacktrackingMatcher) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    bool allowPrefix;
    int end;
  };
  // Matching ignores case, so "*.EXE" finds ".exe". With allowPrefix the pattern need only match a
  // leading part, and the result tells where that part ends: "note" ends at 4.
  const Case cases[] = {
      {u"notepad.exe", u"*.EXE", false, 11},
      {u"notepad.exe", u"note", false, -1},
      {u"notepad.exe", u"note", true, 4},
      {u"notepad.exe", u"*", false, 0},  // a last '*' matches where it stands
      {u"", u"*", false, 0},
      {u"", u"***", false, 0},
      {u"", u"?", false, -1},
      {u"abc", u"a?c", false, 3},
      {u"abc", u"a?c?", false, -1},
      {u"a.b.exe", u"*.exe", false, 7},  // backtracks past the first '.'
      {u"C:\\Windows\\System32\\cmd.exe", u"c:\\*\\cmd.exe", false, 27},
      {u"C:\\Windows\\cmd.exe", u"c:\\*\\powershell.exe", false, -1},
      {u"abcabd", u"*abd", false, 6},
      {u"abc", u"ABC*", false, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchEnd(c.text, c.pattern, c.allowPrefix), c.end)
        << testing::PrintToString(std::u16string(c.text)) << " ~ " << testing::PrintToString(std::u16string(c.pattern))
        << " prefix " << c.allowPrefix;
  }
  // A null text or a null pattern gives no match.
  EXPECT_EQ(WildcardMatchW(nullptr, u"*", false), nullptr);
  EXPECT_EQ(WildcardMatchW(u"x", nullptr, false), nullptr);
}

TEST(WildcardMatchTest, RecursiveMatcher) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    bool expected;
  };
  // This matcher says only whether the whole text matches; an empty pattern matches only the empty
  // text.
  const Case cases[] = {
      // clang-format off
      {u"abc", u"A?C", true},     {u"abc", u"*C", true},    {u"ab", u"a?c", false},
      {u"", u"*", true},          {u"", u"?", false},       {u"", u"", true},
      {u"a", u"", false},         {u"abc", u"a*b*c", true}, {u"import os", u"import*", true},
      {u"def f(x): pass", u"*def *(*):*", true},              {u"def f x", u"*def *(*):*", false},
      {u"abc", u"abcd", false},   {u"abcd", u"abc", false}, {u"ab", u"ab?", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatchRecursiveW(c.text, c.pattern), c.expected)
        << testing::PrintToString(std::u16string(c.text)) << " ~ " << testing::PrintToString(std::u16string(c.pattern));
  }
}

// The matcher's answers defined the plain way: every position for each '*'
// in turn. Exponential on long texts, so only for small ones.
bool TryEverySplit(std::u16string_view text, std::u16string_view pattern) {
  if (pattern.empty()) return text.empty();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'*') {
      // A final '*' takes whatever is left, so the rest of the text need not be checked.
      if (i + 1 == pattern.size()) return true;
      // '?' below advances with no bounds check, so the units before a star may already run past
      // the text's end. That cannot match, and the closing size check covers the same case for
      // patterns with no star.
      if (i > text.size()) return false;
      // The star can take anything from zero units to all that remain, so each start k from i to
      // the text's end is tried against the rest of the pattern.
      for (size_t k = i; k <= text.size(); ++k) {
        if (TryEverySplit(text.substr(k), pattern.substr(i + 1))) return true;
      }
      return false;
    }
    if (pattern[i] == u'?') continue;
    // Both sides are upper-cased through ProcessLocale, so the reference ignores case the way the
    // matcher does.
    if (i >= text.size() || ProcessLocale::ToUpper(text[i]) != ProcessLocale::ToUpper(pattern[i])) return false;
  }
  return text.size() == pattern.size();
}

TEST(WildcardMatchTest, RecursiveMatcherAgreesWithTryingEverySplit) {
  // The fixed seed repeats the same 5000 cases on every run. Texts of up to 6 units and patterns
  // of up to 5 stay small for the exponential reference, and the pattern's 'A' checks case folding
  // against 'a' and 'A'.
  std::mt19937 random(7);
  const char16_t textUnits[] = u"abAB";
  const char16_t patternUnits[] = u"ab*?A";
  for (int round = 0; round < 5000; ++round) {
    std::u16string text(random() % 7, u' ');
    for (char16_t& unit : text) unit = textUnits[random() % 4];
    std::u16string pattern(random() % 6, u' ');
    for (char16_t& unit : pattern) unit = patternUnits[random() % 5];
    ASSERT_EQ(WildcardMatchRecursiveW(text, pattern), TryEverySplit(text, pattern))
        << testing::PrintToString(text) << " ~ " << testing::PrintToString(pattern);
  }
}

TEST(WildcardMatchTest, RecursiveMatcherStaysLinearInTheTextOnHostileInput) {
  // The text repeats "a?b*" to 50'000 units, where '?' and '*' are plain units. The eight stars
  // could each start at many places; with no 'c' the answer must be false, then true once a 'c'
  // ends the text.
  std::u16string text;
  while (text.size() < 50000) text += u"a?b*";
  EXPECT_FALSE(WildcardMatchRecursiveW(text, u"*a*a*a*a*a*a*a*a*c"));
  EXPECT_TRUE(WildcardMatchRecursiveW(text + u"c", u"*a*a*a*a*a*a*a*a*c"));
}

using Vexo::Controller::Testing::BacktrackToLastStar;

TEST(WildcardMatchTest, BacktrackingMatcherAgreesWithBacktrackingToTheLastStar) {
  std::mt19937 random(11);
  // The text alphabet includes '?', so a literal question mark in the text is compared against the
  // pattern's wildcards too.
  const char16_t textUnits[] = u"abAB?";
  const char16_t patternUnits[] = u"ab*?A";
  for (int round = 0; round < 20000; ++round) {
    std::u16string text(random() % 9, u' ');
    for (char16_t& unit : text) unit = textUnits[random() % 5];
    std::u16string pattern(random() % 7, u' ');
    for (char16_t& unit : pattern) unit = patternUnits[random() % 5];
    const bool allowPrefix = random() % 2 == 0;
    const int expected = MatchEnd(text.c_str(), pattern.c_str(), allowPrefix);
    // BacktrackToLastStar gives the reference answer. Both must agree on whether there is a match
    // and on where it ends.
    const char16_t* reference = BacktrackToLastStar(text.c_str(), pattern.c_str(), allowPrefix);
    ASSERT_EQ(expected, reference == nullptr ? -1 : static_cast<int>(reference - text.c_str()))
        << testing::PrintToString(text) << " ~ " << testing::PrintToString(pattern) << " prefix " << allowPrefix;
  }
  // Segments longer than one 64-bit word of the bit-parallel search.
  std::u16string longSegment(150, u'x');
  longSegment[70] = u'?';
  // The 150-unit segment fits only from offset 30. Units 30 to 99 are 'X', equal to 'x' ignoring
  // case; the 'y' at 100 meets the '?' at index 70; units 101 to 179 are 'x'. "*Z" then reaches
  // the final 'z', so the match ends at 302, the text's length.
  const std::u16string text = std::u16string(100, u'X') + u"y" + std::u16string(200, u'x') + u"z";
  const std::u16string pattern = u"*" + longSegment + u"*Z";
  EXPECT_EQ(MatchEnd(text.c_str(), pattern.c_str(), false), static_cast<int>(text.size()));
  // With a prefix allowed, the 'y' at 100 followed by the segment over units 101 to 250 ends the
  // match at 251.
  EXPECT_EQ(MatchEnd(text.c_str(), (u"*y" + longSegment).c_str(), true), 251);
}

// Backtracking made these cost text length x pattern length (seconds, minutes
// under the sanitizers); segment by segment they take one pass.
TEST(WildcardMatchTest, BacktrackingMatcherStaysLinearOnHostileInput) {
  // The text has 40'000 'a' and no 'b', so the pattern cannot match, whether a prefix is allowed
  // or not.
  const std::u16string text(40000, u'a');
  const std::u16string pattern = u"*" + std::u16string(20000, u'a') + u"b";
  EXPECT_EQ(WildcardMatchW(text.c_str(), pattern.c_str(), false), nullptr);
  EXPECT_EQ(WildcardMatchW(text.c_str(), pattern.c_str(), true), nullptr);
  const std::u16string found = text + u"b";
  // Once a 'b' ends the text, the last 20'000 'a' and the 'b' complete the match at 40'001. The
  // same holds with the segment in capitals.
  EXPECT_EQ(MatchEnd(found.c_str(), pattern.c_str(), true), 40001);
  EXPECT_EQ(MatchEnd(found.c_str(), (u"*" + std::u16string(20000, u'A') + u"*b").c_str(), false), 40001);
}

// A segment of more distinct units than the bit-parallel search takes is
// searched position by position, with the same answers.
TEST(WildcardMatchTest, SegmentsOfManyDistinctUnitsAreFound) {
  std::u16string segment;
  // The segment has 20'000 distinct units, with '?' at index 100. In the text, 'Q' stands at that
  // place so the wildcard has a real unit to match.
  for (char16_t unit = 0; unit < 20000; ++unit) segment += static_cast<char16_t>(0x4E00 + unit);
  segment[100] = u'?';
  std::u16string text = std::u16string(300, u'x') + segment + u"tail";
  text[300 + 100] = u'Q';
  // The text is 300 'x', then the segment, then "tail", 20'304 units in all. "*TAIL" matches
  // "tail" ignoring case, so the match ends at the text's length.
  EXPECT_EQ(MatchEnd(text.c_str(), (u"*" + segment + u"*TAIL").c_str(), false), static_cast<int>(text.size()));
  // With a prefix allowed, "x" and a star that skips the other 299 'x' reach the end of the
  // segment at 20'300.
  EXPECT_EQ(MatchEnd(text.c_str(), (u"x*" + segment).c_str(), true), 300 + static_cast<int>(segment.size()));
  // Changing one unit of the segment's only occurrence leaves nothing to match, even with stars on
  // both sides.
  text[300 + 5000] = u'y';
  EXPECT_EQ(WildcardMatchW(text.c_str(), (u"*" + segment + u"*").c_str(), false), nullptr);
}

TEST(SplitAnyOfTest, EmptyPiecesAreDropped) {
  EXPECT_EQ(SplitAnyOfW(u";a;;b;", u";"), (std::vector<std::u16string>{u"a", u"b"}));
  // Doubled backslashes give no empty piece between them.
  EXPECT_EQ(SplitAnyOfW(u"C:\\dir\\\\file", u"\\"), (std::vector<std::u16string>{u"C:", u"dir", u"file"}));
  EXPECT_TRUE(SplitAnyOfW(u";;", u";").empty());
  EXPECT_TRUE(SplitAnyOfW(u"", u";").empty());
}

TEST(NameListTest, EqualityIgnoringCaseOverTheFirstItems) {
  // The null entry at index 1 matches nothing and does not end the search.
  const char16_t* const names[] = {u"cmd.exe", nullptr, u"PowerShell.exe"};
  EXPECT_TRUE(EqualsAnyNoCase(u"CMD.EXE", names, 3));
  EXPECT_TRUE(EqualsAnyNoCase(u"powershell.EXE", names, 3));
  EXPECT_FALSE(EqualsAnyNoCase(u"powershell.exe", names, 2));  // beyond the count
  EXPECT_FALSE(EqualsAnyNoCase(u"cmd.exe", names, 0));
  // Zero and negative counts check no entry at all.
  EXPECT_FALSE(EqualsAnyNoCase(u"cmd.exe", names, -1));
  // Names are compared whole, so "cmd" does not match "cmd.exe".
  EXPECT_FALSE(EqualsAnyNoCase(u"cmd", names, 3));
  EXPECT_FALSE(EqualsAnyNoCase(nullptr, names, 3));
}

TEST(NameListTest, ExtensionOfTheFileNameOnly) {
  // The empty extension matches a file name with no dot, and comparison ignores case ("DOC",
  // "GZ").
  const char16_t* const extensions[] = {u"doc", u"GZ", u""};
  struct Case {
    const char16_t* path;
    int32_t count;
    bool expected;
  };
  // Only the part after the last dot of the file name counts: "a.tar.gz" matches "GZ", but with a
  // count of 1 only "doc" is checked.
  const Case cases[] = {
      // clang-format off
      {u"C:\\dir\\report.DOC", 3, true},
      {u"C:\\dir\\a.tar.gz", 3, true},
      {u"C:\\dir\\a.tar.gz", 1, false},
      {u"C:\\dir.doc\\readme", 3, true},   // no extension: matches the empty one
      {u"C:\\dir.doc\\readme", 2, false},  // and nothing else: the folder's dot does not count
      {u"C:\\dir\\report.docx", 3, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasExtensionInList(c.path, extensions, c.count), c.expected)
        << testing::PrintToString(std::u16string(c.path)) << " count " << c.count;
  }
  EXPECT_FALSE(HasExtensionInList(nullptr, extensions, 3));
}

}  // namespace
