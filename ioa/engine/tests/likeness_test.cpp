/*
 * Checks ComputeLikeness, which scores a tested text against a reference from 0 to 100 using an
 * edit-distance similarity and a longest-common-subsequence similarity; in every shown case the
 * score equals the higher of the two. Only the tested text is stripped of digits and punctuation
 * and folded through the confusable table. The later tests pin each measure, the stripping and
 * folding, the confusable table's shape, and the two-row measures against plain full-table
 * versions on random input.
 */
#include "ioa/engine/likeness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace Vexo::Ioa {
namespace {

// One expected score for a reference and tested pair.
struct LikenessCase {
  std::u16string_view reference;
  std::u16string_view tested;
  uint32_t score;
};

// Worked case: "ab" against "abcd" has edit distance 2 over the longer length 4, giving 50, and a
// common subsequence of 2, giving 2*2/(2+4)*100 = 66.67, truncated to 66, which is the expected
// score.
TEST(LikenessTest, ScoresOfTheTellingExamples) {
  const LikenessCase cases[] = {
      // clang-format off
      {u"invoice", u"in-voice2", 100},     // digits and punctuation are stripped
      {u"abcd", u"abce", 75},              // edit 75, subsequence 75
      {u"ab", u"abcd", 66},                // edit 50, subsequence 66.67
      {u"boot", u"b\u043Eot", 100},        // Cyrillic o folds to Latin o
      {u"paypal", u"paypaI", 100},         // capital I folds to small l
      {u"invoice", u"Invoice", 85},        // letter case is not folded
      {u"abc", u"", 0},
      {u"abc", u"12-3.!", 0},              // nothing left after stripping
      {u"", u"", 100},
      {u"", u"42", 100},
      {u"", u"x", 0},
      {u"abc", std::u16string_view(u"abc\0xyz", 7), 100},  // texts end at their first NUL
      // clang-format on
  };
  for (const LikenessCase& c : cases) {
    // The reference is narrowed unit by unit, and only the tested length is printed, since tested
    // texts may hold NUL or non-ASCII units.
    EXPECT_EQ(ComputeLikeness(c.reference, c.tested), c.score)
        << std::string(c.reference.begin(), c.reference.end()) << " / " << c.tested.size();
  }
  // The reference itself is neither stripped nor folded.
  EXPECT_EQ(ComputeLikeness(u"in-voice", u"invoice"), 93u);
}

// EditSimilarity is (1 - distance / longer length) * 100 and LcsSimilarity is 2 * LCS / (m + n) *
// 100, both truncated, as the random test below spells out; "kitten" and "sitting" give (1 - 3/7)
// * 100 = 57.14, so 57.
TEST(LikenessTest, EachMeasureOnItsOwn) {
  EXPECT_EQ(EditSimilarity(u"abcd", u"abce"), 75);
  EXPECT_EQ(LcsSimilarity(u"abcd", u"abce"), 75);
  EXPECT_EQ(EditSimilarity(u"ab", u"abcd"), 50);
  EXPECT_EQ(LcsSimilarity(u"ab", u"abcd"), 66);
  EXPECT_EQ(EditSimilarity(u"kitten", u"sitting"), 57);  // distance 3 of 7
  EXPECT_EQ(LcsSimilarity(u"", u""), 100);
  EXPECT_EQ(LcsSimilarity(u"a", u""), 0);
  EXPECT_EQ(EditSimilarity(u"", u"a"), 0);
}

// Spaces and letters survive stripping. Folding maps each UTF-16 unit alone, so the surrogate pair
// is expected unchanged while U+2CAC becomes 'X'.
TEST(LikenessTest, StripAndFoldWorkUnitByUnit) {
  std::u16string text = u"in-voice 2.pdf!";
  StripDigitsAndPunctuation(text);
  EXPECT_EQ(text, u"invoice pdf");

  text = u"\u0440\u0430\u0443\u0440\u0430l \U0001D400 X\u2CAC";  // Cyrillic "paypa", then l, a surrogate pair
  FoldConfusables(text);
  EXPECT_EQ(text, u"paypal \U0001D400 XX");
}

// The table's telling rows and the two properties folding relies on.
TEST(ConfusableTableTest, TellingRowsAndProperties) {
  const std::span<const ConfusablePair> table = ConfusableTable();
  ASSERT_EQ(table.size(), 2339u);  // the generated table (see tools/gen_confusables.py)

  const ConfusablePair first[] = {{0x05AD, 0x0596}, {0x05AE, 0x0598}, {0x05A8, 0x0599}, {0x05A4, 0x059A}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table[i].from, first[i].from);
    EXPECT_EQ(table[i].to, first[i].to);
  }
  EXPECT_EQ(table.back().from, 0x2FD5);
  EXPECT_EQ(table.back().to, 0x9FA0);

  // Each source must appear once and no target may itself be a source, so a single lookup per unit
  // already gives the final folded unit.
  std::vector<std::pair<char16_t, char16_t>> ascii;
  std::set<char16_t> sources;
  bool khiFoldsToX = false;
  for (const ConfusablePair& pair : table) {
    EXPECT_TRUE(sources.insert(pair.from).second) << "source twice: " << static_cast<int>(pair.from);
    // ASCII sources are collected in table order; exactly these five, in this order, are expected.
    if (pair.from < 0x80) ascii.emplace_back(pair.from, pair.to);
    khiFoldsToX = khiFoldsToX || (pair.from == 0x2CAC && pair.to == u'X');
  }
  for (const ConfusablePair& pair : table)
    EXPECT_FALSE(sources.contains(pair.to)) << "target is a source: " << static_cast<int>(pair.to);
  EXPECT_TRUE(khiFoldsToX);
  const std::vector<std::pair<char16_t, char16_t>> expectedAscii = {
      {u'`', u'\''}, {u'|', u'l'}, {u'1', u'l'}, {u'I', u'l'}, {u'0', u'O'}};
  EXPECT_EQ(ascii, expectedAscii);
}

// The two-row computations give the numbers of the full tables.
size_t FullTableLcs(std::u16string_view a, std::u16string_view b) {
  // cell[i][j] is the LCS length of the first i units of a and the first j units of b; row and
  // column 0 stay 0.
  std::vector<std::vector<size_t>> cell(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cell[i][j] = a[i - 1] == b[j - 1] ? cell[i - 1][j - 1] + 1 : std::max(cell[i - 1][j], cell[i][j - 1]);
    }
  }
  return cell[a.size()][b.size()];
}

// Unit-cost Levenshtein distance; the borders hold the cost of deleting or inserting every unit of
// a prefix.
size_t FullTableDistance(std::u16string_view a, std::u16string_view b) {
  std::vector<std::vector<size_t>> cell(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 0; i <= a.size(); ++i) cell[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) cell[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cell[i][j] =
          std::min({cell[i - 1][j] + 1, cell[i][j - 1] + 1, cell[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
  }
  return cell[a.size()][b.size()];
}

// Lengths start at 1, so m + n and max(m, n) are never zero in the reference formulas; four
// letters make matches frequent.
TEST(LikenessTest, TwoRowsAgreeWithTheFullTables) {
  // The fixed seed makes every run draw the same 500 pairs.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> letter(0, 3);
  for (int round = 0; round < 500; ++round) {
    std::u16string a(static_cast<size_t>(length(random)), u'a');
    std::u16string b(static_cast<size_t>(length(random)), u'a');
    for (char16_t& unit : a) unit = static_cast<char16_t>(u'a' + letter(random));
    for (char16_t& unit : b) unit = static_cast<char16_t>(u'a' + letter(random));
    const double m = static_cast<double>(a.size());
    const double n = static_cast<double>(b.size());
    EXPECT_EQ(LcsSimilarity(a, b),
              static_cast<int32_t>(2.0 * static_cast<double>(FullTableLcs(a, b)) / (m + n) * 100.0));
    EXPECT_EQ(EditSimilarity(a, b),
              static_cast<int32_t>((1.0 - static_cast<double>(FullTableDistance(a, b)) / std::max(m, n)) * 100.0));
  }
}

}  // namespace
}  // namespace Vexo::Ioa
