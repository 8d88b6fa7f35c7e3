// The C runtime's reading of a number at the start of a text, as both the
// behaviour controller (a logon's remote port) and the monitoring plug-in
// (the hours of its weekly schedule) rely on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/text/text.h"

namespace {

using Vexo::Text::WideTextToInt;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Blanks, a sign and digits up to the first other unit; 0 without digits;
// held at the 32-bit limits on both sides; nothing but ASCII blanks and
// digits counts.
TEST(WideTextToIntTest, BlanksSignDigitsAndLimits) {
  const struct {
    std::u16string_view text;
    int32_t value;
  } cases[] = {
      // clang-format off
      {u"", 0},
      {u"3389", 3389},
      {u"007", 7},
      {u" \t\n\v\f\r+17", 17},
      {u"-8", -8},
      {u"12 34", 12},
      {u"5,23", 5},
      {u"x1", 0},
      {u"-", 0},
      {u"- 5", 0},
      {u"+-3", 0},
      {u"0x1F", 0},
      {u"\u00A012", 0},  // a no-break space is no blank
      {u"\uFF11", 0},    // nor is a fullwidth digit a digit
      {std::u16string_view(u"4\0" u"2", 3), 4},
      {u"2147483647", kMax},
      {u"2147483648", kMax},
      {u"99999999999999999999999", kMax},
      {u"-2147483648", kMin},
      {u"-2147483649", kMin},
      {u"-99999999999999999999999", kMin},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideTextToInt(c.text), c.value) << Vexo::Text::Utf16ToUtf8(c.text);
  }
}

}  // namespace
