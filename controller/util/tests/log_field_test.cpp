// Log-field escaping and the split of composed lines: the exact escaped
// texts, the field positions of well-formed and broken lines, and the
// before/after pairs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "controller/util/text/log_field.h"
#include "platform/text/text.h"

namespace {

using Vexo::Controller::AppendEscapedLogFieldW;
using Vexo::Controller::EscapeLogField;
using Vexo::Controller::EscapeLogFieldW;
using Vexo::Controller::LogLineFields;
using Vexo::Controller::SplitLogLine;
using Vexo::Controller::SplitSemicolonPair;

TEST(EscapeLogField, ReplacesPercentFirstThenSemicolonThenEquals) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"a=b;c", "[ESC]a%3Db%3Bc"},
      {"100%", "[ESC]100%25"},
      {"%3B", "[ESC]%253B"},  // an already escaped text is escaped again
      {"%%;;==", "[ESC]%25%25%3B%3B%3D%3D"},
      {"C:\\Program Files\\x.exe", "C:\\Program Files\\x.exe"},
      {"", ""},
      {"a|b\r\n\t\x01", "a|b\r\n\t\x01"},  // only the three characters change
      {"[ESC]", "[ESC]"},
      {"caf\xC3\xA9=1", "[ESC]caf\xC3\xA9%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EscapeLogField(c.text), c.escaped);
    EXPECT_EQ(EscapeLogField(std::string(c.text)), c.escaped);  // a text handed over
    // The wide form escapes the same way, handed over or lent.
    const std::u16string wide = Vexo::Text::Utf8ToUtf16(c.text);
    EXPECT_EQ(EscapeLogFieldW(Vexo::Text::Utf8ToUtf16(c.text)), Vexo::Text::Utf8ToUtf16(c.escaped));
    EXPECT_EQ(EscapeLogFieldW(wide), Vexo::Text::Utf8ToUtf16(c.escaped));
    // And so does the appending form, after what the text already holds.
    std::u16string appended = u"x*";
    AppendEscapedLogFieldW(appended, Vexo::Text::Utf8ToUtf16(c.text));
    EXPECT_EQ(appended, u"x*" + Vexo::Text::Utf8ToUtf16(c.escaped));
  }
}

LogLineFields Split(const std::string& text) {
  std::ostringstream line;
  line << text;
  return SplitLogLine(line);
}

TEST(SplitLogLine, GivesFieldPositionsAndWhetherTheLineIsComplete) {
  using Fields = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    std::string text;
    Fields fields;
    uint8_t wellFormed;
  } cases[] = {
      {"a;b;c", {{0, 1}, {2, 3}, {4, 5}}, 1},
      {"a;;b", {{0, 1}, {2, 2}, {3, 4}}, 0},
      {"a;b;", {{0, 1}, {2, 3}, {4, 4}}, 0},
      {";a", {{0, 0}, {1, 2}}, 1},
      {"abc", {{0, 3}}, 1},
      {"", {{0, 0}}, 0},
      {";", {{0, 0}, {1, 1}}, 0},
      {"12;3|0|x;y", {{0, 2}, {3, 8}, {9, 10}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const LogLineFields split = Split(c.text);
    EXPECT_EQ(split.fields, c.fields);
    EXPECT_EQ(split.text, c.text);
    EXPECT_EQ(split.wellFormed, c.wellFormed);
  }
}

TEST(SplitLogLine, ReadsTheStreamWithoutConsumingIt) {
  std::ostringstream line;
  line << "4;" << 17 << ";x";
  EXPECT_EQ(SplitLogLine(line).fields.size(), 3u);
  line << ";y";
  EXPECT_EQ(SplitLogLine(line).text, "4;17;x;y");
}

TEST(SplitSemicolonPair, SetsOnlyWhatTheTextHolds) {
  const struct {
    std::u16string text;
    bool result;
    std::u16string after;
    std::u16string before;
  } cases[] = {
      // clang-format off
      {u";x", true, u"x", u""},
      {u"x;", true, u"", u"x"},
      {u"a;b", true, u"b", u"a"},
      {u"a;b;c", false, u"", u""},
      {u";", false, u"", u""},
      {u"", false, u"", u""},
      {u"ab", false, u"", u""},
      {u";;", true, u";", u""},
      {u"a;;", true, u"", u"a;"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Vexo::Text::Utf16ToUtf8(c.text));
    std::u16string after;
    std::u16string before;
    EXPECT_EQ(SplitSemicolonPair(c.text, after, before), c.result);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(before, c.before);
  }
}

TEST(SplitSemicolonPair, LeavesTheOutputsUntouchedWhenNothingIsSet) {
  std::u16string after = u"old after";
  std::u16string before = u"old before";
  // The answer reports the outputs as they stand, set now or before.
  EXPECT_TRUE(SplitSemicolonPair(u"a;b;c", after, before));
  EXPECT_EQ(after, u"old after");
  EXPECT_EQ(before, u"old before");
  // A text of fewer than 2 units answers false whatever the outputs hold.
  EXPECT_FALSE(SplitSemicolonPair(u"x", after, before));
  EXPECT_EQ(after, u"old after");
}

}  // namespace
