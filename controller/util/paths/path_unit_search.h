// Searches for one UTF-16 unit in a path text, four units to a 64-bit word
// (the searches of std::u16string_view go one unit at a time). Paths are
// searched for their NUL, last '\' or last '~' on every canonicalisation.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Vexo::Controller {
namespace UnitSearchDetail {

inline constexpr uint64_t kOnes = 0x0001000100010001ull;
inline constexpr uint64_t kLows = 0x7FFF7FFF7FFF7FFFull;
inline constexpr uint64_t kTops = 0x8000800080008000ull;

inline uint64_t LoadFour(const char16_t* units) {
  uint64_t word = 0;
  std::memcpy(&word, units, sizeof(word));
  return word;
}

// The top bit of each 16-bit lane of the word that equals the unit. Exact
// per lane: the low fifteen bits are added without a carry out of the lane.
inline uint64_t MatchingLanes(uint64_t word, char16_t unit) {
  const uint64_t x = word ^ (kOnes * unit);
  return ~(((x & kLows) + kLows) | x) & kTops;
}

}  // namespace UnitSearchDetail

// The position of the first `unit` in the text; npos without one.
inline size_t FindUnit(std::u16string_view text, char16_t unit) {
  using namespace UnitSearchDetail;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= text.size(); i += 4) {
      if (const uint64_t lanes = MatchingLanes(LoadFour(text.data() + i), unit); lanes != 0) {
        return i + static_cast<size_t>(std::countr_zero(lanes)) / 16;
      }
    }
  }
  const size_t found = text.substr(i).find(unit);
  return found == std::u16string_view::npos ? found : i + found;
}

// The position of the last `unit` in the text; npos without one.
inline size_t FindLastUnit(std::u16string_view text, char16_t unit) {
  using namespace UnitSearchDetail;
  size_t end = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; end >= 4; end -= 4) {
      if (const uint64_t lanes = MatchingLanes(LoadFour(text.data() + end - 4), unit); lanes != 0) {
        return end - 4 + static_cast<size_t>(63 - std::countl_zero(lanes)) / 16;
      }
    }
  }
  return text.substr(0, end).rfind(unit);
}

// The number of units before the first NUL (all of them without one).
inline size_t UnitsBeforeNul(std::u16string_view text) {
  const size_t nul = FindUnit(text, u'\0');
  return nul == std::u16string_view::npos ? text.size() : nul;
}

}  // namespace Vexo::Controller
