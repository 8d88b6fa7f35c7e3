// Splitting, joining and merging lists of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/util/text/text_list.h"

namespace {

using namespace Vexo::Controller;
using Wide = std::vector<std::u16string>;
using Narrow = std::vector<std::string>;

// Each case splits on "|". A delimiter at the very end closes the last piece without adding an
// empty one. A leading or doubled delimiter gives an empty piece only when keepEmpty is true.
TEST(TextList, SplitKeepsEmptyPiecesOnlyWhenAskedAndNeverATrailingOne) {
  const struct {
    std::u16string text;
    bool keepEmpty;
    Wide pieces;
  } cases[] = {
      // clang-format off
      {u"a||b", true, {u"a", u"", u"b"}},
      {u"a||b", false, {u"a", u"b"}},
      {u"a|", true, {u"a"}},
      {u"a|", false, {u"a"}},
      {u"|a", true, {u"", u"a"}},
      {u"|a", false, {u"a"}},
      {u"", true, {}},
      {u"|", true, {u""}},
      {u"abc", false, {u"abc"}},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitW(c.text, u"|", c.keepEmpty), c.pieces);
  }
  // An empty delimiter never splits. A two-unit delimiter is matched as a whole, so "a::b" gives
  // two pieces, with no empty piece between the colons.
  EXPECT_EQ(SplitW(u"abc", u"", true), Wide{u"abc"});
  EXPECT_EQ(SplitW(u"a::b", u"::", true), (Wide{u"a", u"b"}));
}

TEST(TextList, NarrowSplitEndsAPieceAtAnyDelimiterByte) {
  // The delimiter argument is a set of bytes, so "|" and ";" each end a piece on their own.
  EXPECT_EQ(SplitA("a|b;c", "|;", false), (Narrow{"a", "b", "c"}));
  EXPECT_EQ(SplitA("a||b|", "|", true), (Narrow{"a", "", "b"}));
  EXPECT_EQ(SplitA("a||b|", "|", false), (Narrow{"a", "b"}));
  EXPECT_EQ(SplitA("a|b", "", false), Narrow{"a|b"});
  EXPECT_EQ(SplitA("", "", false), Narrow{});
  EXPECT_EQ(SplitA("a\xE9z", "\xE9", false), (Narrow{"a", "z"}));  // bytes above 0x7F are delimiters too
}

TEST(TextList, JoinPutsBarsBetweenItems) {
  EXPECT_EQ(JoinBarA({"a", "", "c"}), "a||c");
  EXPECT_EQ(JoinBarA({}), "");
  EXPECT_EQ(JoinBarW({u"x"}), u"x");
  EXPECT_EQ(JoinBarW({u"x", u"y"}), u"x|y");
}

TEST(TextList, MergeMovesRepeatedItemsToTheEndAndKeepsTheLastTen) {
  EXPECT_EQ(MergeBarListsA("a|b|c", "b|d"), "a|c|b|d");
  EXPECT_EQ(MergeBarListsA("", ""), "");
  EXPECT_EQ(MergeBarListsA("||a||", "A"), "a|A");  // exact comparison; empty pieces dropped
  // Twelve distinct items merge to twelve, and only the last ten are kept, so "1" and "2" are
  // dropped.
  EXPECT_EQ(MergeBarListsA("1|2|3|4|5|6", "7|8|9|10|11|12"), "3|4|5|6|7|8|9|10|11|12");
  // Only the first equal item of a is removed.
  EXPECT_EQ(MergeRecentListA({"x", "y", "x"}, {"x"}), (Narrow{"y", "x", "x"}));
}

}  // namespace
