// The behaviour record that notifications carry as their "OLEvent" byte
// block (the behaviour notifications 0x200014 and 0x200015 among them): a
// 32-byte header {u32 operation type, u32 operation id, u64 process id, u64
// thread id, u64 operation time} and a chain of items {u32 data length L,
// u32 type 0xF0000000 + k, u32 qualifier, L data bytes}, little-endian. The
// one reader of that layout, for both controllers.
//
// The producer lies outside the controllers, so nothing it says is trusted:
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

// A little-endian number from the first bytes, the bytes missing at the end
// read as 0. One load on a little-endian machine when all are there.
template <class T>
inline T ReadPadded(std::span<const uint8_t> data) {
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (data.size() >= sizeof(T)) {
      std::memcpy(&value, data.data(), sizeof(T));
      return value;
    }
  }
  const size_t count = data.size() < sizeof(T) ? data.size() : sizeof(T);
  for (size_t i = 0; i < count; ++i) value = static_cast<T>(value | static_cast<T>(static_cast<T>(data[i]) << (8 * i)));
  return value;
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

// The header's fields from the first bytes of a record. Bytes missing at the
// end read as 0: a caller that holds fewer than kOlEventRecordHeaderSize
// bytes decides by their count which fields it takes (the operation type
// and process id lie in the first 16).
OlEventRecordHeader ReadOlEventRecordHeader(std::span<const uint8_t> bytes);

struct OlEventRecordItem {
  uint32_t type;       // the full type word
  uint32_t qualifier;  // the third header word
  std::span<const uint8_t> data;

  // The item's number k (its type less kOlEventItemTypeBase, modulo 2^32).
  uint32_t Number() const { return type - kOlEventItemTypeBase; }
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
      const uint32_t length = OlEventDetail::ReadPadded<uint32_t>(m_bytes.subspan(offset));
      if (length == 0) return true;
      const size_t dataStart = offset + kOlEventItemHeaderSize;
      if (length > m_bytes.size() - dataStart) return false;
      visit(OlEventRecordItem{OlEventDetail::ReadPadded<uint32_t>(m_bytes.subspan(offset + 4)),
                              OlEventDetail::ReadPadded<uint32_t>(m_bytes.subspan(offset + 8)),
                              m_bytes.subspan(dataStart, length)});
      offset = dataStart + length;
    }
    return true;
  }

 private:
  explicit OlEventRecordReader(std::span<const uint8_t> bytes);

  std::span<const uint8_t> m_bytes;
  OlEventRecordHeader m_header;
};

// Numbers from the first bytes of an item's data: false, with the value
// untouched, when the data is shorter than the number.
inline bool ReadItemU8(std::span<const uint8_t> data, uint8_t& value) { return OlEventDetail::ReadNumber(data, value); }
inline bool ReadItemU16(std::span<const uint8_t> data, uint16_t& value) {
  return OlEventDetail::ReadNumber(data, value);
}
inline bool ReadItemU32(std::span<const uint8_t> data, uint32_t& value) {
  return OlEventDetail::ReadNumber(data, value);
}
inline bool ReadItemU64(std::span<const uint8_t> data, uint64_t& value) {
  return OlEventDetail::ReadNumber(data, value);
}

// The same numbers for readers that take a short item as far as it goes:
// the bytes missing at the end read as 0, bytes beyond the number are not
// part of it.
inline uint16_t ReadPaddedU16(std::span<const uint8_t> data) { return OlEventDetail::ReadPadded<uint16_t>(data); }
inline uint32_t ReadPaddedU32(std::span<const uint8_t> data) { return OlEventDetail::ReadPadded<uint32_t>(data); }
inline uint64_t ReadPaddedU64(std::span<const uint8_t> data) { return OlEventDetail::ReadPadded<uint64_t>(data); }

// A UTF-16 text from the start of the bytes, up to its NUL or the end of
// the bytes when it has none (an odd last byte belongs to no unit).
std::u16string ReadItemText(std::span<const uint8_t> data);
// The same text written over `text`, whose storage is kept (an event that
// is filled again reuses its texts).
void ReadItemTextInto(std::span<const uint8_t> data, std::u16string& text);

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
