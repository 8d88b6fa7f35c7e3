/*
 * Enciphers bytes with Blowfish in ECB under a hexadecimal key. KeyBytes trims and validates the
 * key, EncipherDataFile pads and enciphers each 8-byte block in place, and HexText prints the
 * result as upper-case hexadecimal.
 */
#include "examples/tools/data_file_cipher.h"

// The BF_* calls are deprecated in OpenSSL 3 in favour of the legacy
// provider; the low-level calls need no provider (the target defines
// OPENSSL_SUPPRESS_DEPRECATED: see examples/CMakeLists.txt).
#include <openssl/blowfish.h>

#include <stdexcept>
#include <string>

namespace Vexo::Examples {

namespace {

constexpr size_t kShortestKey = 4;
constexpr size_t kLongestKey = 56;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> KeyBytes(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  // Only space, tab, CR and LF are trimmed. Text that is all white space becomes empty and fails
  // the length check below.
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
  // The key must have an even number of digits, giving 4 to 56 bytes: for example, 10 digits give
  // a 5-byte key, while 7 digits or 6 digits are refused.
  if (text.size() % 2 != 0 || text.size() / 2 < kShortestKey || text.size() / 2 > kLongestKey) {
    throw std::invalid_argument("the key must be 4 to 56 bytes in hexadecimal");
  }
  std::vector<uint8_t> key;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("the key must be 4 to 56 bytes in hexadecimal");
    key.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return key;
}

}  // namespace

std::vector<uint8_t> EncipherDataFile(std::string_view plain, std::string_view keyHex) {
  const std::vector<uint8_t> key = KeyBytes(keyHex);
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size()), key.data());

  // PKCS #5: 1 to 8 bytes, each holding their count, fill the last block.
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  // Padding is always 1 to 8 bytes: 13 input bytes get three bytes of 0x03, and 16 input bytes get
  // a whole extra block of 0x08.
  const size_t padding = BF_BLOCK - bytes.size() % BF_BLOCK;
  bytes.insert(bytes.end(), padding, static_cast<uint8_t>(padding));
  for (size_t offset = 0; offset < bytes.size(); offset += BF_BLOCK) {
    // Each block is enciphered on its own and in place, so equal plain blocks give equal output
    // blocks.
    BF_ecb_encrypt(bytes.data() + offset, bytes.data() + offset, &schedule, BF_ENCRYPT);
  }
  return bytes;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) {
    // The high nibble is written first: 0xA5 gives "A5".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace Vexo::Examples
