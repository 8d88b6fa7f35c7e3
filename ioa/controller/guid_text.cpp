/*
 * Converts 16-byte ids to and from their 36-character grouped hexadecimal text, and makes new ids
 * from the system GUID generator. Formatting and parsing walk the same group-size table, so each
 * byte index maps to the same two text positions in both directions, and the separator slot
 * between groups is stepped over rather than written or checked.
 */
#include "ioa/controller/guid_text.h"

#include "controller/util/text/address_bytes_text.h"
#include "platform/os/guid.h"

namespace Vexo::IoaController {

namespace {

// Byte counts of the five groups.
constexpr size_t kGroupSizes[] = {4, 2, 2, 2, 6};

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

}  // namespace

std::u16string FormatGuidText(const IdBytes& id) {
  // The string starts as all dashes, so the four separator slots that the cursor skips already
  // hold '-'; group two starts at position 9, after 8 digits and one dash.
  std::u16string text(kIdTextLength, u'-');
  size_t index = 0;
  size_t at = 0;
  for (size_t group = 0; group < std::size(kGroupSizes); ++group) {
    if (group != 0) ++at;  // the separator in place
    for (size_t i = 0; i < kGroupSizes[group]; ++i, ++index) {
      // High nibble first, then low: the byte 0x3C becomes "3C".
      text[at++] = kHexDigits[id[index] >> 4];
      text[at++] = kHexDigits[id[index] & 0x0F];
    }
  }
  return text;
}

std::optional<IdBytes> ParseHexBytes(std::u16string_view text) {
  // Only the length is checked; characters after the 36th are ignored.
  if (text.size() < kIdTextLength) return std::nullopt;
  IdBytes id{};
  const char16_t* cursor = text.data();
  size_t index = 0;
  for (size_t group = 0; group < std::size(kGroupSizes); ++group) {
    if (group != 0) ++cursor;  // the separator, whatever it is
    for (size_t i = 0; i < kGroupSizes[group]; ++i, ++index, cursor += 2) {
      id[index] = static_cast<uint8_t>(Controller::HexPairToByte(cursor));
    }
  }
  return id;
}

IdBytes NewGuid() {
  Os::GUID guid{};
  if (!Os::SUCCEEDED(Os::CoCreateGuid(&guid))) return IdBytes{};
  // The GUID's bytes in memory order: its first three fields little-endian.
  IdBytes id{};
  // Data1 is split low byte first, so 0x00010203 becomes the bytes 03 02 01 00.
  for (size_t i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(guid.Data1 >> (8 * i));
  for (size_t i = 0; i < 2; ++i) id[4 + i] = static_cast<uint8_t>(guid.Data2 >> (8 * i));
  for (size_t i = 0; i < 2; ++i) id[6 + i] = static_cast<uint8_t>(guid.Data3 >> (8 * i));
  for (size_t i = 0; i < 8; ++i) id[8 + i] = guid.Data4[i];
  return id;
}

}  // namespace Vexo::IoaController
