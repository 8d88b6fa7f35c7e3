// A SID in its binary form, held in place (not for use outside platform/os):
// revision 1, the count of sub-authorities, the 6-byte big-endian authority,
// then each sub-authority as 4 little-endian bytes. The machine keeps the
// binary form of its accounts' and tokens' SIDs beside their "S-1-..." texts,
// so that the calls that hand out or look up binary SIDs convert nothing.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Os::Detail {

class BinarySid {
 public:
  static constexpr size_t kHeaderSize = 8;  // revision, count, authority
  static constexpr size_t kMostSubAuthorities = 15;
  static constexpr size_t kMostBytes = kHeaderSize + 4 * kMostSubAuthorities;
  // "S-1-" with a 15-digit authority and 15 ten-digit sub-authorities.
  static constexpr size_t kMostTextUnits = 4 + 15 + kMostSubAuthorities * 11;

  // "S-1-<authority>-<sub>..." ('s' too; decimal numbers, leading zeros
  // allowed, at most 15 sub-authorities); nullopt when malformed.
  static std::optional<BinarySid> FromText(std::u16string_view text);
  // A binary SID with revision 1 and at most 15 sub-authorities; nullopt for
  // null or another revision or count.
  static std::optional<BinarySid> FromBytes(const void* sid);

  size_t Size() const { return kHeaderSize + 4 * size_t{m_bytes[1]}; }
  const BYTE* Data() const { return m_bytes.data(); }

  // The "S-1-..." text into `buffer` (at least kMostTextUnits units, no NUL);
  // answers its length.
  size_t WriteText(char16_t* buffer) const;
  std::u16string Text() const;

  bool operator==(const BinarySid& other) const;

 private:
  std::array<BYTE, kMostBytes> m_bytes{};
};

}  // namespace Vexo::Os::Detail
