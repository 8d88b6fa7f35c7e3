#include "controller/util/system/ol_event_record.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "controller/util/paths/path_unit_search.h"
#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {
namespace {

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

OlEventRecordHeader ReadOlEventRecordHeader(std::span<const uint8_t> bytes) {
  // Each field from the bytes that are there: none at all for a field past
  // their end.
  const auto at = [bytes](size_t offset) {
    return offset < bytes.size() ? bytes.subspan(offset) : std::span<const uint8_t>();
  };
  OlEventRecordHeader header;
  header.operationType = ReadPaddedU32(at(0));
  header.operationId = ReadPaddedU32(at(4));
  header.processId = ReadPaddedU64(at(8));
  header.threadId = ReadPaddedU64(at(16));
  header.operationTime = ReadPaddedU64(at(24));
  return header;
}

OlEventRecordReader::OlEventRecordReader(std::span<const uint8_t> bytes)
    : m_bytes(bytes), m_header(ReadOlEventRecordHeader(bytes)) {}

std::optional<OlEventRecordReader> OlEventRecordReader::Open(std::span<const uint8_t> bytes) {
  if (bytes.size() < kOlEventRecordHeaderSize) return std::nullopt;
  return OlEventRecordReader(bytes);
}

std::u16string ReadItemText(std::span<const uint8_t> data) {
  std::u16string text(TextUnits(data), u'\0');
  DecodeUnits(data, text.data(), text.size());
  return text;
}

void ReadItemTextInto(std::span<const uint8_t> data, std::u16string& text) {
  const size_t units = TextUnits(data);
  if (units == 0) {
    text.clear();  // the bytes may be none at all (no pointer)
    return;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(data.data()) % alignof(char16_t) == 0) {
      // The usual case: written once over the kept storage, not filled
      // with zeros first.
      text.assign(reinterpret_cast<const char16_t*>(data.data()), units);
      return;
    }
  }
  text.resize(units);
  DecodeUnits(data, text.data(), units);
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
