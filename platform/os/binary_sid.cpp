/*
 * Converts SIDs between their S-1-... text and the fixed-size binary layout held in
 * BinarySid::m_bytes. FromText walks the text part by part with NextPart, checks each number with
 * ParseNumber, and writes the authority big-endian and each sub-authority little-endian. WriteText
 * reverses this with WriteDecimal. FromBytes copies a binary SID whose header it accepts, and
 * equality compares only the bytes that Size() covers.
 */
#include "platform/os/binary_sid.h"

#include <algorithm>
#include <cstring>

namespace Vexo::Os::Detail {
namespace {

constexpr BYTE kSidRevision = 1;
// The authority fills 6 bytes, hence a 48-bit limit; each sub-authority fills 4 bytes.
constexpr uint64_t kLargestAuthority = 0xFFFFFFFFFFFF;
constexpr uint64_t kLargestSubAuthority = 0xFFFFFFFF;

// A non-empty run of decimal digits no larger than `largest`.
std::optional<uint64_t> ParseNumber(std::u16string_view text, uint64_t largest) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char16_t unit : text) {
    if (unit < u'0' || unit > u'9') {
      return std::nullopt;
    }
    // The limit is checked after every digit, so the value passes largest by at most a factor of
    // ten plus 9 before rejection, far inside uint64_t for both limits. Leading zeros such as 0005
    // pass.
    value = value * 10 + static_cast<uint64_t>(unit - u'0');
    if (value > largest) {
      return std::nullopt;
    }
  }
  return value;
}

// The next '-'-separated part of `text` from `start`; `start` moves past it
// and its separator (to npos after the last part).
std::u16string_view NextPart(std::u16string_view text, size_t& start) {
  // Example for S-1-5 from start 0: the parts are S (start becomes 2), then 1 (start 4), then 5
  // (start npos).
  const size_t end = text.find(u'-', start);
  const std::u16string_view part =
      text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
  start = end == std::u16string_view::npos ? std::u16string_view::npos : end + 1;
  return part;
}

// `value` in decimal at `at`; answers the units written.
size_t WriteDecimal(uint64_t value, char16_t* at) {
  // Twenty digits hold the largest uint64_t; the do-loop writes 0 as a single digit.
  char16_t digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::reverse_copy(digits, digits + count, at);
  return count;
}

}  // namespace

std::optional<BinarySid> BinarySid::FromText(std::u16string_view text) {
  size_t start = 0;
  const std::u16string_view letter = NextPart(text, start);
  // Text with no '-' leaves start at npos after the first part and is rejected.
  if (start == std::u16string_view::npos || (letter != u"S" && letter != u"s")) {
    return std::nullopt;
  }
  // start must still be valid after the revision, so S-1 without an authority is rejected.
  if (NextPart(text, start) != u"1" || start == std::u16string_view::npos) {
    return std::nullopt;
  }
  const std::optional<uint64_t> authority = ParseNumber(NextPart(text, start), kLargestAuthority);
  if (!authority) {
    return std::nullopt;
  }
  // m_bytes starts zeroed; byte 1, the count, is set only after every part has been read.
  BinarySid sid;
  sid.m_bytes[0] = kSidRevision;
  for (int i = 0; i < 6; ++i) {
    // Example: authority 5 gives bytes 2 to 7 of 00 00 00 00 00 05.
    sid.m_bytes[2 + i] = static_cast<BYTE>(*authority >> (8 * (5 - i)));  // big-endian
  }
  size_t count = 0;
  // S-1-5 alone gives zero sub-authorities. A trailing '-' leaves an empty last part, which
  // ParseNumber rejects.
  while (start != std::u16string_view::npos) {
    if (count == kMostSubAuthorities) {
      return std::nullopt;
    }
    const std::optional<uint64_t> sub = ParseNumber(NextPart(text, start), kLargestSubAuthority);
    if (!sub) {
      return std::nullopt;
    }
    for (int b = 0; b < 4; ++b) {
      // Example: sub-authority 21 is written as 15 00 00 00 in its 4-byte slot.
      sid.m_bytes[kHeaderSize + 4 * count + static_cast<size_t>(b)] = static_cast<BYTE>(*sub >> (8 * b));
    }
    ++count;
  }
  sid.m_bytes[1] = static_cast<BYTE>(count);
  return sid;
}

std::optional<BinarySid> BinarySid::FromBytes(const void* sid) {
  if (sid == nullptr) {
    return std::nullopt;
  }
  const auto* bytes = static_cast<const BYTE*>(sid);
  // Only bytes 0 and 1 are checked; then just the header and the stated number of sub-authorities
  // are copied, so sid must point to that many bytes. The rest of copy stays zero.
  if (bytes[0] != kSidRevision || bytes[1] > kMostSubAuthorities) {
    return std::nullopt;
  }
  BinarySid copy;
  std::memcpy(copy.m_bytes.data(), bytes, kHeaderSize + 4 * size_t{bytes[1]});
  return copy;
}

// Rebuilds the authority big-endian from bytes 2 to 7 and each sub-authority from its 4
// little-endian bytes, joining the numbers with '-'.
size_t BinarySid::WriteText(char16_t* buffer) const {
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) {
    authority = (authority << 8) | m_bytes[2 + i];
  }
  size_t used = 0;
  for (char16_t unit : std::u16string_view(u"S-1-")) {
    buffer[used++] = unit;
  }
  used += WriteDecimal(authority, buffer + used);
  for (size_t i = 0; i < m_bytes[1]; ++i) {
    uint32_t sub = 0;
    for (int b = 3; b >= 0; --b) {
      sub = (sub << 8) | m_bytes[kHeaderSize + 4 * i + static_cast<size_t>(b)];
    }
    buffer[used++] = u'-';
    used += WriteDecimal(sub, buffer + used);
  }
  return used;
}

std::u16string BinarySid::Text() const {
  char16_t buffer[kMostTextUnits];
  return std::u16string(buffer, WriteText(buffer));
}

// Sizes are compared first, so memcmp reads only the length both SIDs share; bytes past Size()
// play no part.
bool BinarySid::operator==(const BinarySid& other) const {
  return Size() == other.Size() && std::memcmp(m_bytes.data(), other.m_bytes.data(), Size()) == 0;
}

}  // namespace Vexo::Os::Detail
