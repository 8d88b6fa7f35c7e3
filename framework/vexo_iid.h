// Interface ids: 16 bytes in GUID layout, passed by value as four 32-bit
// words and compared word by word. Ids have no ordering.
#pragma once

#include <cstddef>
#include <cstdint>

struct VexoIID {
  uint32_t word0;  // the first 32-bit field
  uint32_t word1;  // the two 16-bit fields, the first in the low half
  uint32_t word2;  // bytes 0-3 of the last eight, little-endian
  uint32_t word3;  // bytes 4-7 of the last eight, little-endian

  friend constexpr bool operator==(const VexoIID&, const VexoIID&) = default;
};

namespace Vexo {
namespace detail {

constexpr uint32_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  throw "bad hex digit in interface id";  // compile-time error in constant evaluation
}

constexpr uint32_t HexAt(const char* text, size_t pos, size_t digits) {
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) value = (value << 4) | HexDigit(text[pos + i]);
  return value;
}

}  // namespace detail

// Builds an id from its registry text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
template <size_t N>
consteval VexoIID MakeIid(const char (&text)[N]) {
  static_assert(N == 39, "interface id text must be {8-4-4-4-12}");
  using detail::HexAt;
  const uint32_t data1 = HexAt(text, 1, 8);
  const uint32_t data2 = HexAt(text, 10, 4);
  const uint32_t data3 = HexAt(text, 15, 4);
  uint32_t bytes[8] = {HexAt(text, 20, 2), HexAt(text, 22, 2), HexAt(text, 25, 2), HexAt(text, 27, 2),
                       HexAt(text, 29, 2), HexAt(text, 31, 2), HexAt(text, 33, 2), HexAt(text, 35, 2)};
  return VexoIID{data1, data2 | (data3 << 16), bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24),
                 bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (bytes[7] << 24)};
}

}  // namespace Vexo
