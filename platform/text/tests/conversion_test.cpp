// UTF-8 <-> UTF-16 conversions: well-formed texts round-trip, ill-formed
// input is replaced by U+FFFD, never dropped or passed through.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/text.h"

namespace {

using Vexo::Text::Utf16ToUtf8;
using Vexo::Text::Utf8ToUtf16;

// One well-formed pair: the UTF-8 and UTF-16 forms of the same text, and a name for the failure
// trace.
struct WellFormedCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Each pair is converted in both directions, so both the decoder and the encoder must agree on the
// same text.
TEST(TextConversion, WellFormedTextsRoundTrip) {
  const WellFormedCase cases[] = {
      {"empty", "", u""},
      {"ascii", "C:\\Windows\\x.exe", u"C:\\Windows\\x.exe"},
      {"latin-1", "caf\xC3\xA9", u"caf\u00E9"},
      {"cjk", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
      {"non-bmp", "a\xF0\x9F\x98\x80z", std::u16string{u'a', 0xD83D, 0xDE00, u'z'}},
      {"highest code point", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    // Round-tripping works only for well-formed input; the ill-formed cases below are checked in
    // one direction only.
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// One-way only: the expected output contains U+FFFD, which does not convert back into the original
// bytes.
TEST(TextConversion, IllFormedUtf8BecomesReplacementCharacters) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string expected;
  } cases[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"byte never valid", "\xFF", u"\uFFFD"},
      {"truncated two-byte sequence at end", "ab\xC3", u"ab\uFFFD"},
      {"truncated four-byte sequence", "\xF0\x9F\x98z", u"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of U+FFFD differs by case: an overlong pair of bytes gives two, while the
    // truncated four-byte sequence gives one before 'z'.
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected);
  }
}

// Each unpaired unit yields one copy of replacement, and a well-formed pair next to it still
// converts normally.
TEST(TextConversion, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::u16string utf16;
    std::string expected;
  } cases[] = {
      {"high surrogate at end", std::u16string{u'a', 0xD800}, "a" + replacement},
      {"low surrogate alone", std::u16string{0xDC00, u'b'}, replacement + "b"},
      {"pair in reverse order", std::u16string{0xDC00, 0xD800}, replacement + replacement},
      {"two high surrogates", std::u16string{0xD83D, 0xD83D, 0xDE00}, replacement + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.expected);
  }
}

}  // namespace

namespace {

// Each byte must give exactly one unit, including the 0x80 to 0x9F range and an embedded NUL.
TEST(TextConversion, AnsiCodePageMapsEveryByteToOneUnit) {
  const struct {
    const char* name;
    std::string ansi;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "t13d1516h2_8daaf6152771", u"t13d1516h2_8daaf6152771"},
      {"latin-1 range", "caf\xE9 \xFF", u"caf\u00E9 \u00FF"},
      {"code page letters and signs", "\x80\x8A\x9F", u"\u20AC\u0160\u0178"},
      {"unassigned bytes", "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the ANSI-to-UTF-16 direction is checked here.
    EXPECT_EQ(Vexo::Text::AnsiToUtf16(c.ansi), c.utf16);
  }
}

}  // namespace
