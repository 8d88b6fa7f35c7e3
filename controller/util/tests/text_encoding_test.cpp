// Encodings and hashes: conversions through the maker's libraries, Base64
// both ways, hexadecimal hash texts and the hashes of upper-cased texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"

namespace {

using namespace Vexo::Controller;

TEST(TextEncoding, Utf8AndUtf16EndAtTheFirstNul) {
  EXPECT_EQ(Utf8ToUtf16("C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80"), (std::u16string{u"C:\\caf\u00E9\\"} + u"\U0001F600"));
  EXPECT_EQ(Utf16ToUtf8(u"\u4E2D\u6587;x"), "\xE4\xB8\xAD\xE6\x96\x87;x");
  EXPECT_EQ(Utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utf8ToUtf16(""), u"");
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', 0xD800}), "a\xEF\xBF\xBD");  // an unpaired surrogate is replaced
}

TEST(TextEncoding, AnsiTextsUseTheMachineCodePage) {
  EXPECT_EQ(AnsiToUtf16("t13d1516h2_8daaf6152771_e5627efa2ab1"), u"t13d1516h2_8daaf6152771_e5627efa2ab1");
  EXPECT_EQ(AnsiToUtf16("\x80 caf\xE9"), u"\u20AC caf\u00E9");
  EXPECT_EQ(AnsiToUtf16(""), u"");
  EXPECT_EQ(AnsiToUtf16(nullptr), u"");
}

TEST(TextEncoding, Base64UsesTheStandardAlphabetWithPadding) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      // clang-format off
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64EncodeString(c.bytes), c.text);
    EXPECT_EQ(Base64Encode(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.text);
  }
}

TEST(TextEncoding, Base64DecodesToUtf16UnitsUpToTheFirstZeroUnit) {
  const struct {
    const char* text;
    std::u16string wide;
  } cases[] = {
      // "dir" as PowerShell encodes its commands: UTF-16LE.
      {"ZABpAHIA", u"dir"},
      // "ab", a zero unit, "c": the text ends at the zero unit.
      {"YQBiAAAAYwA=", u"ab"},
      // Five bytes: the odd trailing byte 'x' is not part of any unit.
      {"YQBiAHg=", u"ab"},
      {"YQ==", u""},
      {"", u""},
      {"not base64!", u""},
      {"YQB", u""},
      {nullptr, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "null");
    EXPECT_EQ(Base64DecodeToWide(c.text), c.wide);
  }
}

TEST(TextEncoding, HashBytesBecomeLowerCaseHexadecimal) {
  std::array<uint8_t, 16> md5{};
  EXPECT_EQ(Md5ToHexW(md5), std::u16string(32, u'0'));
  for (size_t i = 0; i < md5.size(); ++i) {
    md5[i] = static_cast<uint8_t>(0xF0 + i);
  }
  EXPECT_EQ(Md5ToHexA(md5), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(Md5ToHexW(md5), u"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::array<uint8_t, 32> sha256{};
  sha256[0] = 0x0A;
  sha256[31] = 0xB0;
  EXPECT_EQ(Sha256ToHexW(sha256), u"0a" + std::u16string(60, u'0') + u"b0");
  // The held digits are the same text in single bytes; none held: zeros.
  EXPECT_EQ(Sha256HexDigits(sha256).View(), "0a" + std::string(60, '0') + "b0");
  EXPECT_EQ(Sha256HexDigits().View(), std::string(64, '0'));
  // Every byte value, in every place of the digest, as printf's "%02x".
  for (unsigned value = 0; value < 256; ++value) {
    for (size_t i = 0; i < md5.size(); ++i) md5[i] = static_cast<uint8_t>(value + i * 17);
    std::string expected;
    for (const uint8_t byte : md5) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", byte);
      expected += digits;
    }
    ASSERT_EQ(Md5ToHexA(md5), expected) << value;
    ASSERT_EQ(Md5ToHexW(md5), std::u16string(expected.begin(), expected.end())) << value;
  }
}

TEST(TextEncoding, HashesOfUpperCasedTexts) {
  // XXH3 of the upper-cased bytes, no seed.
  EXPECT_EQ(HashUpperA("c:\\x.exe;1"), XXH3_64bits("C:\\X.EXE;1", 10));
  EXPECT_EQ(HashUpperA("Caf\xC3\xA9"), HashUpperA("CAF\xC3\xA9"));
  EXPECT_NE(HashUpperA("Caf\xC3\xA9"), HashUpperA("CAF\xC3\x89"));  // only ASCII letters fold byte by byte
  EXPECT_EQ(HashUpperA(""), XXH3_64bits("", 0));
  // XXH3 of the little-endian UTF-16 bytes of the upper-cased text.
  const uint8_t upperBytes[] = {'C', 0, ':', 0, 0xC9, 0x00, 0x16, 0x04};
  EXPECT_EQ(HashPathKey(u"c:\u00E9\u0436"), XXH3_64bits(upperBytes, sizeof upperBytes));
  EXPECT_EQ(HashPathKey(u"C:\\Windows"), HashPathKey(u"c:\\WINDOWS"));
  // Every ASCII unit, the neighbours of the letters included, maps as the
  // locale maps it, in texts held on the stack and longer ones alike.
  std::u16string ascii;
  for (char16_t unit = 0; unit < 0x80; ++unit) ascii.push_back(unit);
  for (const std::u16string& text : {ascii, ascii + ascii + ascii + ascii + ascii}) {
    const std::u16string upper = ProcessLocale::ToUpper(text);
    EXPECT_EQ(HashPathKey(text), XXH3_64bits(upper.data(), upper.size() * sizeof(char16_t))) << text.size();
  }
}

// Decimal digits as wide units, as std::to_string gives them, at the ends of
// each type's range.
TEST(TextEncodingTest, WideDecimalGivesTheDigitsToStringGives) {
  const auto expect = [](const WideDecimal& wide, const std::string& digits) {
    EXPECT_EQ(wide.View(), std::u16string(digits.begin(), digits.end()));
  };
  expect(WideDecimal(0), "0");
  expect(WideDecimal(uint16_t{65535}), "65535");
  expect(WideDecimal(int32_t{-2147483647 - 1}), std::to_string(int32_t{-2147483647 - 1}));
  expect(WideDecimal(UINT64_MAX), std::to_string(UINT64_MAX));
  expect(WideDecimal(INT64_MIN), std::to_string(INT64_MIN));
}

}  // namespace
