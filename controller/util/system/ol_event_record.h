// The behaviour record that notifications 0x200014 and 0x200015 carry as
// their "OLEvent" byte block: a 32-byte header {u32 operation type, u32
// operation id, u64 process id, u64 thread id, u64 operation time} and a
// chain of items {u32 data length L, u32 type 0xF0000000 + k, u32 qualifier,
// L data bytes}, little-endian.
//
// The producer lies outside the controller, so nothing it says is trusted:
// the walk ends at an item of length 0, at the end of the bytes, or at the
// first item whose header or data would reach past them; every field is read
// within its item's data.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Vexo::Controller {

namespace OlEventDetail {
// A little-endian number from the first bytes: false, with the value
// untouched, when the bytes are shorter than the number. One load on a
// little-endian machine.
template <class T>
inline bool ReadNumber(std::span<const uint8_t> data, T& value) {
  if (data.size() < sizeof(T)) return false;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, data.data(), sizeof(T));
  } else {
    T result = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      result = static_cast<T>(result | static_cast<T>(static_cast<T>(data[i]) << (8 * i)));
    }
    value = result;
  }
  return true;
}
}  // namespace OlEventDetail

inline constexpr uint32_t kOlEventItemTypeBase = 0xF0000000;
inline constexpr size_t kOlEventRecordHeaderSize = 32;
inline constexpr size_t kOlEventItemHeaderSize = 12;

struct OlEventRecordHeader {
  uint32_t operationType = 0;  // the whole first word; readers take its low 16 bits
  uint32_t operationId = 0;
  uint64_t processId = 0;
  uint64_t threadId = 0;
  uint64_t operationTime = 0;
};

struct OlEventRecordItem {
  uint32_t type;       // the full type word
  uint32_t qualifier;  // the third header word
  std::span<const uint8_t> data;
};

class OlEventRecordReader {
 public:
  // Nothing when the bytes are shorter than the header.
  static std::optional<OlEventRecordReader> Open(std::span<const uint8_t> bytes);

  const OlEventRecordHeader& Header() const { return m_header; }

  // Calls visit(item) for each item in order. True when the chain ended
  // cleanly (an item of length 0 or exactly the end of the bytes); false
  // when it stopped at an item that reaches past the end.
  template <class Visit>
  bool ForEachItem(Visit visit) const {
    size_t offset = kOlEventRecordHeaderSize;
    while (offset < m_bytes.size()) {
      if (m_bytes.size() - offset < kOlEventItemHeaderSize) return false;
      const uint32_t length = LoadU32(m_bytes.subspan(offset));
      if (length == 0) return true;
      const size_t dataStart = offset + kOlEventItemHeaderSize;
      if (length > m_bytes.size() - dataStart) return false;
      visit(OlEventRecordItem{LoadU32(m_bytes.subspan(offset + 4)), LoadU32(m_bytes.subspan(offset + 8)),
                              m_bytes.subspan(dataStart, length)});
      offset = dataStart + length;
    }
    return true;
  }

  // Little-endian from the start of the bytes; 0 when they are shorter (the
  // caller checks the size).
  static uint32_t LoadU32(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    OlEventDetail::ReadNumber(bytes, value);
    return value;
  }

 private:
  explicit OlEventRecordReader(std::span<const uint8_t> bytes);

  std::span<const uint8_t> m_bytes;
  OlEventRecordHeader m_header;
};

// Numbers from the first bytes of an item's data: false, with the value
// untouched, when the data is shorter than the number.
inline bool ReadItemU8(std::span<const uint8_t> data, uint8_t& value) { return OlEventDetail::ReadNumber(data, value); }
inline bool ReadItemU16(std::span<const uint8_t> data, uint16_t& value) { return OlEventDetail::ReadNumber(data, value); }
inline bool ReadItemU32(std::span<const uint8_t> data, uint32_t& value) { return OlEventDetail::ReadNumber(data, value); }
inline bool ReadItemU64(std::span<const uint8_t> data, uint64_t& value) { return OlEventDetail::ReadNumber(data, value); }

// A UTF-16 text from the start of the bytes, up to its NUL or the end of
// the bytes when it has none (an odd last byte belongs to no unit).
std::u16string ReadItemText(std::span<const uint8_t> data);

// The same text read into room of its own for the usual lengths (a heap text
// only beyond them), for a text that is handed on as a view and not kept.
class ItemText {
 public:
  explicit ItemText(std::span<const uint8_t> data);
  ItemText(const ItemText&) = delete;
  ItemText& operator=(const ItemText&) = delete;

  std::u16string_view View() const { return m_view; }

 private:
  static constexpr size_t kRoomUnits = 260;
  std::u16string m_long;
  std::u16string_view m_view;
  char16_t m_room[kRoomUnits];
};

// An 8-bit text in the machine's ANSI code page, up to its NUL or the end
// of the bytes, converted to UTF-16.
std::u16string ReadItemAnsiText(std::span<const uint8_t> data);

}  // namespace Vexo::Controller
