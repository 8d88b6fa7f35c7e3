// Base64 through the size-query pattern: RFC 4648 vectors both ways, exact
// byte counts for padded texts, and refusal of malformed texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/maker/kvlcrypt/kvlcrypt.h"

namespace {

// The callers' two-step use: ask the size, then encode into that size.
std::string Encode(const std::string& bytes) {
  uint32_t size = 0;
  EXPECT_EQ(EncodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, &size), KVLCRYPT_SIZE_ANSWER);
  std::vector<char> buffer(size, '#');
  uint32_t used = size;
  EXPECT_EQ(EncodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), buffer.data(), &used), KVLCRYPT_OK);
  EXPECT_EQ(used, size);
  EXPECT_EQ(buffer.back(), '\0');
  return std::string(buffer.data());
}

std::string Decode(const std::string& text) {
  uint32_t size = 0;
  EXPECT_EQ(DecodeBase64(text.c_str(), nullptr, &size), KVLCRYPT_SIZE_ANSWER);
  // One guard byte after the buffer shows that nothing is written past it.
  std::vector<char> buffer(size + 1, '#');
  uint32_t used = size;
  EXPECT_EQ(DecodeBase64(text.c_str(), buffer.data(), &used), KVLCRYPT_OK);
  EXPECT_EQ(used, size);
  EXPECT_EQ(buffer[size], '#');
  return std::string(buffer.data(), used);
}

TEST(KvlCryptBase64, Vectors) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF", 2), "+/8="},
      {std::string("\xFF\xFF\xFF", 3), "////"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      // A PowerShell encoded command: UTF-16LE "dir".
      {std::string("d\0i\0r\0", 6), "ZABpAHIA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), c.bytes);
  }
}

TEST(KvlCryptBase64, LongBinaryRoundTrip) {
  for (size_t length : {size_t{1}, size_t{2}, size_t{3}, size_t{57}, size_t{1000}, size_t{1001}, size_t{1002}}) {
    SCOPED_TRACE(length);
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    }
    EXPECT_EQ(Decode(Encode(bytes)), bytes);
  }
}

TEST(KvlCryptBase64, MalformedTextsAreRefused) {
  const char* const cases[] = {
      // clang-format off
      "Zg=",        // not a multiple of 4
      "Zm9vY",
      "Zg===",
      "Z===",       // three padding characters
      "====",
      "Zm9vYmFy====",
      "Zg=a",       // padding inside
      "Z=g=",
      "=Zg=",
      "Zm 9",       // white space
      "Zm9v\n",
      " Zm9v",
      "Zm9v-_==",   // URL-safe alphabet
      "Zm9v*A==",
      "Zm\xC3\xA9",  // bytes outside ASCII
      // clang-format on
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    uint32_t size = 77;
    EXPECT_EQ(DecodeBase64(text, nullptr, &size), KVLCRYPT_E_MALFORMED);
    char buffer[32];
    EXPECT_EQ(DecodeBase64(text, buffer, &size), KVLCRYPT_E_MALFORMED);
  }
}

TEST(KvlCryptBase64, SizeAnswers) {
  uint32_t size = 0;
  EXPECT_EQ(EncodeBase64("abcd", 4, nullptr, &size), KVLCRYPT_SIZE_ANSWER);
  EXPECT_EQ(size, 9u);  // 8 characters and the terminating zero

  char small[8];
  size = sizeof small;
  EXPECT_EQ(EncodeBase64("abcd", 4, small, &size), KVLCRYPT_SIZE_ANSWER);
  EXPECT_EQ(size, 9u);

  EXPECT_EQ(DecodeBase64("Zm9vYg==", nullptr, &size), KVLCRYPT_SIZE_ANSWER);
  EXPECT_EQ(size, 4u);
  char decoded[3];
  size = sizeof decoded;
  EXPECT_EQ(DecodeBase64("Zm9vYg==", decoded, &size), KVLCRYPT_SIZE_ANSWER);
  EXPECT_EQ(size, 4u);

  EXPECT_EQ(DecodeBase64("", nullptr, &size), KVLCRYPT_SIZE_ANSWER);
  EXPECT_EQ(size, 0u);
}

TEST(KvlCryptBase64, NullArgumentsAreRefused) {
  uint32_t size = 0;
  char buffer[16];
  EXPECT_EQ(EncodeBase64("abc", 3, buffer, nullptr), KVLCRYPT_E_INVALIDARG);
  EXPECT_EQ(EncodeBase64(nullptr, 3, nullptr, &size), KVLCRYPT_E_INVALIDARG);
  EXPECT_EQ(EncodeBase64(nullptr, 0, nullptr, &size), KVLCRYPT_SIZE_ANSWER);
  EXPECT_EQ(DecodeBase64(nullptr, nullptr, &size), KVLCRYPT_E_INVALIDARG);
  EXPECT_EQ(DecodeBase64("Zg==", buffer, nullptr), KVLCRYPT_E_INVALIDARG);
}

}  // namespace
