// The allocating UTF conversions: explicit and zero-terminated lengths,
// replacement of ill-formed input, and release of the buffers.
#include <gtest/gtest.h>

#include <string>

#include "platform/maker/kvlalloc/allocator.h"
#include "platform/maker/kvlutil/kvlutil.h"

namespace {

// Copies the converted text, or the marker "<null>" when the conversion gave null, frees the
// buffer through charconv_FreeBuffer and checks that the call cleared the caller's pointer.
std::u16string TakeUtf16(char16_t* buffer) {
  std::u16string text = buffer != nullptr ? std::u16string(buffer) : std::u16string(u"<null>");
  charconv_FreeBuffer(&buffer);
  EXPECT_EQ(buffer, nullptr);
  return text;
}

// The UTF-8 counterpart of TakeUtf16, with the same null marker and the same check.
std::string TakeUtf8(char* buffer) {
  std::string text = buffer != nullptr ? std::string(buffer) : std::string("<null>");
  charconv_FreeBuffer(&buffer);
  EXPECT_EQ(buffer, nullptr);
  return text;
}

TEST(KvlUtilCharconv, Utf8ToUtf16) {
  // The input holds two-byte sequences and a four-byte one that becomes a surrogate pair; the
  // length counts bytes, and -1 means zero-terminated.
  const char* const text = "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80|rest";
  const struct {
    const char* name;
    const char* input;
    int32_t length;
    std::u16string expected;
  } cases[] = {
      // clang-format off
      {"zero-terminated", text, -1, std::u16string(u"d\u00E9j\u00E0 ") + char16_t{0xD83D} + char16_t{0xDE00} + u"|rest"},
      {"explicit length stops early", text, 3, u"d\u00E9"},
      {"length ends inside a sequence", text, 2, u"d\uFFFD"},
      {"empty", text, 0, u""},
      {"ill-formed byte", "a\xFFz", -1, u"a\uFFFDz"},
      // clang-format on
  };
  // Length 3 covers 'd' and both bytes of C3 A9, giving two units; length 2 cuts after C3, which
  // becomes U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TakeUtf16(charconv_UTF8ToUTF16(c.input, c.length, 0)), c.expected);
  }
}

TEST(KvlUtilCharconv, Utf16ToUtf8) {
  // Here lengths count UTF-16 units: 3 covers the units for É, t and é; 5 ends after the lone high
  // surrogate D83D, which is written as EF BF BD (U+FFFD).
  const std::u16string text = std::u16string(u"\u00C9t\u00E9 ") + char16_t{0xD83D} + char16_t{0xDE00} + u"!";
  const struct {
    const char* name;
    int32_t length;
    std::string expected;
  } cases[] = {
      {"zero-terminated", -1, "\xC3\x89t\xC3\xA9 \xF0\x9F\x98\x80!"},
      {"explicit length", 3, "\xC3\x89t\xC3\xA9"},
      {"length splits a surrogate pair", 5, "\xC3\x89t\xC3\xA9 \xEF\xBF\xBD"},
      {"empty", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TakeUtf8(charconv_UTF16ToUTF8(text.c_str(), c.length, 0)), c.expected);
  }
}

TEST(KvlUtilCharconv, EmbeddedNulIsKeptWithExplicitLength) {
  // With an explicit length of 3 the NUL between a and b is converted like any other byte, and a
  // terminator follows, so four units are compared.
  char16_t* wide = charconv_UTF8ToUTF16("a\0b", 3, 0);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"a\0b\0", 4));
  charconv_FreeBuffer(&wide);
}

TEST(KvlUtilCharconv, NullTextGivesNull) {
  // A null text gives null whatever the length, zero included.
  EXPECT_EQ(charconv_UTF8ToUTF16(nullptr, -1, 0), nullptr);
  EXPECT_EQ(charconv_UTF8ToUTF16(nullptr, 0, 0), nullptr);
  EXPECT_EQ(charconv_UTF16ToUTF8(nullptr, -1, 0), nullptr);
}

TEST(KvlUtilCharconv, BuffersAreFreedByEitherCall) {
  char16_t* wide = charconv_UTF8ToUTF16("x", -1, 0);
  ASSERT_NE(wide, nullptr);
  // The test expects Pfree to accept a conversion buffer just as charconv_FreeBuffer does.
  Pfree(wide);  // some callers release the buffer with the allocator's own call

  char* narrow = nullptr;
  charconv_FreeBuffer(&narrow);  // a null pointer is accepted
  // A null address of the pointer is accepted too, for both character types.
  charconv_FreeBuffer(static_cast<char**>(nullptr));
  charconv_FreeBuffer(static_cast<char16_t**>(nullptr));
  EXPECT_EQ(narrow, nullptr);
}

}  // namespace
