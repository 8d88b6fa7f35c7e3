#include "controller/util/system/ol_event_record.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "controller/util/paths/path_unit_search.h"
#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {
namespace {

uint64_t LoadU64(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  OlEventDetail::ReadNumber(bytes, value);
  return value;
}

// The units of the text at the start of the bytes: up to the first NUL unit
// or the last whole unit.
size_t TextUnits(std::span<const uint8_t> data) {
  const size_t whole = data.size() / 2;
  const uint8_t* bytes = data.data();
  size_t units = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four units to a word; the first lane that is zero is the NUL.
    for (; units + 4 <= whole; units += 4) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + 2 * units, sizeof(word));
      if (const uint64_t lanes = UnitSearchDetail::MatchingLanes(word, u'\0'); lanes != 0) {
        return units + static_cast<size_t>(std::countr_zero(lanes)) / 16;
      }
    }
  }
  // Each unit by one load: it is zero exactly when both its bytes are,
  // whatever the byte order.
  for (; units < whole; ++units) {
    uint16_t unit = 0;
    std::memcpy(&unit, bytes + 2 * units, sizeof(unit));
    if (unit == 0) break;
  }
  return units;
}

// `units` little-endian UTF-16 units from the bytes into `target`; a plain
// copy on a little-endian machine.
void DecodeUnits(std::span<const uint8_t> data, char16_t* target, size_t units) {
  if constexpr (std::endian::native == std::endian::little) {
    if (units != 0) std::memcpy(target, data.data(), units * sizeof(char16_t));
  } else {
    for (size_t i = 0; i < units; ++i) {
      target[i] = static_cast<char16_t>(data[i * 2] | (data[i * 2 + 1] << 8));
    }
  }
}

}  // namespace

OlEventRecordReader::OlEventRecordReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {
  m_header.operationType = LoadU32(bytes);
  m_header.operationId = LoadU32(bytes.subspan(4));
  m_header.processId = LoadU64(bytes.subspan(8));
  m_header.threadId = LoadU64(bytes.subspan(16));
  m_header.operationTime = LoadU64(bytes.subspan(24));
}

std::optional<OlEventRecordReader> OlEventRecordReader::Open(std::span<const uint8_t> bytes) {
  if (bytes.size() < kOlEventRecordHeaderSize) return std::nullopt;
  return OlEventRecordReader(bytes);
}

std::u16string ReadItemText(std::span<const uint8_t> data) {
  std::u16string text(TextUnits(data), u'\0');
  DecodeUnits(data, text.data(), text.size());
  return text;
}

ItemText::ItemText(std::span<const uint8_t> data) {
  const size_t units = TextUnits(data);
  char16_t* target = m_room;
  if (units > kRoomUnits) {
    m_long.resize(units);
    target = m_long.data();
  }
  DecodeUnits(data, target, units);
  m_view = std::u16string_view(target, units);
}

std::u16string ReadItemAnsiText(std::span<const uint8_t> data) {
  const auto end = std::find(data.begin(), data.end(), uint8_t{0});
  const std::string text(data.begin(), end);
  return AnsiToUtf16(text.c_str());
}

}  // namespace Vexo::Controller
