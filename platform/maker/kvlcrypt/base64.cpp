#include "platform/maker/kvlcrypt/base64.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <string_view>

namespace {

// OpenSSL counts in int: the longest input whose text length still fits.
constexpr uint32_t kLongestEncodableInput = INT_MAX / 4 * 3;

uint32_t EncodedSize(uint32_t length) { return (length + 2) / 3 * 4 + 1; }

bool IsAlphabetCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Checks the whole text and answers the decoded byte count, or -1 when the
// text is malformed. OpenSSL's decoder would skip surrounding white space and
// report lengths rounded up to whole groups, so the text is checked here.
int64_t DecodedSize(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) {
    return -1;
  }
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsAlphabetCharacter(text[i])) {
      return -1;
    }
  }
  return static_cast<int64_t>(text.size() / 4 * 3 - padding);
}

}  // namespace

uint32_t EncodeBase64(const void* data, uint32_t length, char* buffer, uint32_t* size) {
  if (size == nullptr || (data == nullptr && length != 0) || length > kLongestEncodableInput) {
    return KVLCRYPT_E_INVALIDARG;
  }
  const uint32_t needed = EncodedSize(length);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return KVLCRYPT_SIZE_ANSWER;
  }
  if (length == 0) {
    buffer[0] = '\0';
  } else {
    // Writes the text and its terminating zero.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer), static_cast<const unsigned char*>(data),
                    static_cast<int>(length));
  }
  *size = needed;
  return KVLCRYPT_OK;
}

uint32_t DecodeBase64(const char* text, void* buffer, uint32_t* size) {
  if (text == nullptr || size == nullptr) {
    return KVLCRYPT_E_INVALIDARG;
  }
  const std::string_view encoded(text);
  const int64_t decodedSize = DecodedSize(encoded);
  if (decodedSize < 0) {
    return KVLCRYPT_E_MALFORMED;
  }
  const auto needed = static_cast<uint32_t>(decodedSize);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return KVLCRYPT_SIZE_ANSWER;
  }
  if (!encoded.empty()) {
    // The decoder writes whole groups of 3 bytes, padding included: the
    // groups before the last go straight into the buffer, the last one
    // through a small block so that only its real bytes are copied.
    auto* out = static_cast<unsigned char*>(buffer);
    const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
    const size_t leadingChars = encoded.size() - 4;
    if (leadingChars != 0 &&
        EVP_DecodeBlock(out, in, static_cast<int>(leadingChars)) != static_cast<int>(leadingChars / 4 * 3)) {
      return KVLCRYPT_E_MALFORMED;
    }
    unsigned char lastGroup[3];
    if (EVP_DecodeBlock(lastGroup, in + leadingChars, 4) != 3) {
      return KVLCRYPT_E_MALFORMED;
    }
    std::memcpy(out + leadingChars / 4 * 3, lastGroup, needed - leadingChars / 4 * 3);
  }
  *size = needed;
  return KVLCRYPT_OK;
}
