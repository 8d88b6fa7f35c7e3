// Moving texts between the agent's encodings (ANSI code page, UTF-8,
// UTF-16), Base64 through the maker's crypto library, lower-case
// hexadecimal text of hash bytes, and the 64-bit hashes of upper-cased
// texts that key the controller's sets.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Vexo::Controller {

// The zero-terminated text converted from the machine's ANSI code page; empty
// for a null text or when memory is short.
std::u16string AnsiToUtf16(const char* text);

// Conversions through the maker's utility library. The result ends at the
// first NUL of the converted text; a failed conversion gives the empty text.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Base64 (standard alphabet with padding) of the bytes; empty on failure.
std::string Base64Encode(const void* bytes, uint32_t length);
// Base64 of the text's bytes (no terminator).
std::string Base64EncodeString(std::string_view text);
// The decoded bytes of a zero-terminated Base64 text read as UTF-16 units up
// to the first zero unit (an odd trailing byte is not part of any unit);
// empty for a null or malformed text.
std::u16string Base64DecodeToWide(const char* text);

// Two lower-case hexadecimal digits per byte, first byte first.
std::string Md5ToHexA(std::span<const uint8_t, 16> bytes);
std::u16string Md5ToHexW(std::span<const uint8_t, 16> bytes);
std::u16string Sha256ToHexW(std::span<const uint8_t, 32> bytes);

// The 64 digits of a 32-byte digest as Sha256ToHexW gives them, held in the
// object as single bytes: a line that writes them as they stand needs no
// heap text and no conversion from UTF-16. Default: 64 zeros.
class Sha256HexDigits {
 public:
  Sha256HexDigits() { m_digits.fill('0'); }
  explicit Sha256HexDigits(std::span<const uint8_t, 32> bytes);
  std::string_view View() const { return {m_digits.data(), m_digits.size()}; }

 private:
  std::array<char, 64> m_digits;
};

// The decimal digits of an integer, as std::to_string gives them, as UTF-16
// units held in the object: a key or field made of them needs no heap text
// for the number.
class WideDecimal {
 public:
  template <typename Number>
  explicit WideDecimal(Number value) {
    char digits[kMostUnits];
    const auto [end, failed] = std::to_chars(digits, digits + kMostUnits, value);
    m_count = static_cast<size_t>(end - digits);
    for (size_t index = 0; index < m_count; ++index) m_units[index] = static_cast<char16_t>(digits[index]);
  }
  std::u16string_view View() const { return {m_units, m_count}; }

 private:
  static constexpr size_t kMostUnits = 24;  // any 64-bit integer with its sign
  char16_t m_units[kMostUnits];
  size_t m_count = 0;
};

// XXH3 64-bit (no seed) of the bytes of the text upper-cased byte by byte
// with the process locale; the key of the log-line sets.
uint64_t HashUpperA(std::string_view text);

// XXH3 64-bit (no seed) of the UTF-16 bytes (little-endian) of the text
// upper-cased with the process locale; the key of texts and paths.
uint64_t HashPathKey(std::u16string_view text);

}  // namespace Vexo::Controller
