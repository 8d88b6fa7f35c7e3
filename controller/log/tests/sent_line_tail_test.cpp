// The rules of the lines the R15 log object keeps: which lines are kept, the
// non-throwing reading of their kind, where each kind's decoration group
// lies, and the merge of decoration texts into a group.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/sent_line_tail.h"

namespace {

using namespace Vexo::Controller;

TEST(SentLineRules, ParseLeadingInt32ReadsAsADecimalConversionWithoutThrowing) {
  struct Case {
    const char* text;
    bool parsed;
    int32_t value;
  } cases[] = {
      {"1", true, 1},
      {"  45", true, 45},
      {"\t-7", true, -7},
      {"+22", true, 22},
      {"14abc", true, 14},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {" ", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = 0;
    EXPECT_EQ(ParseLeadingInt32(c.text, &value), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(SentLineRules, ShouldStoreLineByKindAndKindOneLineType) {
  struct Case {
    const char* line;
    bool kept;
  } cases[] = {
      // clang-format off
      {"1;0;x", true},
      {"1;55;x", false},      // the attacked-product line
      {"1; 55abc;x", false},  // read as 55
      {"1;abc;x", false},     // an operation type that is no number
      {"1;99999999999;x", false},
      {"1;", true},           // no second separator either
      {"1;;x", false},        // an empty operation type is no number
      {"1;x", true},          // no second separator: the type is not read
      {"14;a", true},   {"15;a", true}, {"22;a", true}, {"26;a", true}, {"27;a", true},
      {"30;a", true},   {"31;a", true}, {"42;a", true}, {"45;a", true}, {"46;a", true},
      {"47;a", true},   {"48;a", true}, {"52;a", true},
      {"60;a", false},  {"99;a", false}, {"444;a", false}, {"0;a", false},
      {"abc;1", false},          // no kind
      {"4294967297;a", false},   // out of range: not kind 1
      {"", false},
      {"1", false},              // no separator at all
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(ShouldStoreLine(c.line), c.kept) << c.line;
}

TEST(SentLineRules, DecorationGroupLiesAtItsKindsFieldNotAtTheLineEnd) {
  // The fields ahead of a group; numbers stand for their index.
  auto head = [](int kind, int fields) {
    std::string line = std::to_string(kind);
    for (int i = 1; i < fields; ++i) line += ";f" + std::to_string(i);
    return line;
  };
  struct Case {
    std::string line;
    bool found;
    std::string group;
  } cases[] = {
      // Kind 1: the session values and the pairing value follow the group.
      {head(1, 36) + ";a;b;0;7;8;9;0", true, ";a;b;0"},
      // Kind 22 of an older agent ends with its group; a newer one has ten
      // more fields after it.
      {head(22, 26) + ";;;0", true, ";;;0"},
      {head(22, 26) + ";x;;1;0;t;0;p;0;0;1;2;3;fp", true, ";x;;1"},
      {head(47, 14) + ";a|b;c;1", true, ";a|b;c;1"},
      {head(45, 17) + ";;;0;1;2;3", true, ";;;0"},
      {head(26, 12) + ";;;0;1;2;3;", true, ";;;0"},
      // Too short: the group is incomplete.
      {head(1, 36) + ";a;b", false, ""},
      {head(14, 5), false, ""},
      // Kinds without a group.
      {"60;a;b;c;d", false, ""},
      {"x;a;b;c", false, ""},
  };
  for (const Case& c : cases) {
    DecorationGroupSpan span;
    ASSERT_EQ(LocateDecorationGroup(c.line, &span), c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(c.line.substr(span.begin, span.end - span.begin), c.group) << c.line;
    }
  }
}

TEST(SentLineRules, ReadDecorationTailTakesTheLastThreeFields) {
  struct Case {
    const char* text;
    const char* first;
    const char* second;
    const char* flag;
  } cases[] = {
      // clang-format off
      {";;;0", "", "", "0"},
      {";a|b;c;1", "a|b", "c", "1"},
      {"head;x;;0", "x", "", "0"},
      {";z", "", "", "z"},
      {"", "", "", ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    const DecorationTail tail = ReadDecorationTail(c.text);
    EXPECT_EQ(tail.firstList, c.first) << c.text;
    EXPECT_EQ(tail.secondList, c.second) << c.text;
    EXPECT_EQ(tail.flag, c.flag) << c.text;
    EXPECT_FALSE(tail.changed);
  }
}

TEST(SentLineRules, MergeDecorationMergesListsAndSetsTheFlag) {
  struct Case {
    const char* stored;
    const char* first;
    const char* second;
    const char* rebuilt;
    bool changed;
  } cases[] = {
      // clang-format off
      {";x;;0", "y", "", ";x|y;;1", true},
      {";x|y;;1", "y", "", ";x|y;;1", true},  // differs from the field, merged again
      {";y;;1", "y", "", ";y;;1", false},     // equal to the field
      {";a|b|c;;0", "b|d", "", ";a|c|b|d;;1", true},
      {";;;0", "", "", ";;;1", false},        // the flag alone changes nothing
      {";;q;0", "", "r", ";;q|r;1", true},
      {";1|2|3|4|5|6|7|8|9|10;;1", "11|12", "", ";3|4|5|6|7|8|9|10|11|12;;1", true},
      // clang-format on
  };
  for (const Case& c : cases) {
    DecorationTail tail = ReadDecorationTail(c.stored);
    MergeDecoration(tail, c.first, c.second);
    EXPECT_EQ(tail.Rebuilt(), c.rebuilt) << c.stored;
    EXPECT_EQ(tail.changed, c.changed) << c.stored;
  }
}

}  // namespace
