// The behaviour record that notifications carry under the value name
// "OLEvent": a 32-byte header {u32 operation type, u32 operation id, u64
// process id, u64 thread id, u64 header value} followed by items {u32 data
// length, u32 item type 0xF0000000 + k, u32 unused, data}, little-endian. An
// item of length 0 ends the record, as does the end of the bytes; an item
// whose data runs past the end is not read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "hostapi/notification.h"

namespace Vexo::IoaController {

inline constexpr uint32_t kOlEventItemTypeBase = 0xF0000000;

struct OlEventHeader {
  uint32_t operationType = 0;
  uint32_t operationId = 0;
  uint64_t processId = 0;
  uint64_t threadId = 0;
  uint64_t headerValue = 0;
};

// One item: its number k and its data.
struct OlEventItem {
  uint32_t number;
  std::span<const uint8_t> data;
};

// The record over bytes the caller keeps.
class OlEventRecord {
 public:
  static constexpr size_t kHeaderSize = 32;

  // Nothing when the bytes are shorter than the header.
  static std::optional<OlEventRecord> Parse(std::span<const uint8_t> bytes);

  const OlEventHeader& Header() const { return m_header; }

  // Calls visit (item) for each item in order, whatever its type.
  template <class Visit>
  void ForEachItem(Visit visit) const {
    size_t offset = kHeaderSize;
    while (offset + kItemHeaderSize <= m_bytes.size()) {
      const uint32_t length = ReadU32(m_bytes.subspan(offset));
      const uint32_t type = ReadU32(m_bytes.subspan(offset + 4));
      if (length == 0) return;
      const size_t dataStart = offset + kItemHeaderSize;
      if (length > m_bytes.size() - dataStart) return;
      offset = dataStart + length;
      visit(OlEventItem{type - kOlEventItemTypeBase, m_bytes.subspan(dataStart, length)});
    }
  }

  // Little-endian numbers from the start of the bytes; missing bytes read 0.
  // Inline: the item walk reads two per item.
  static uint16_t ReadU16(std::span<const uint8_t> bytes) { return ReadLittleEndian<uint16_t>(bytes); }
  static uint32_t ReadU32(std::span<const uint8_t> bytes) { return ReadLittleEndian<uint32_t>(bytes); }
  static uint64_t ReadU64(std::span<const uint8_t> bytes) { return ReadLittleEndian<uint64_t>(bytes); }
  // UTF-16 text up to its NUL or the end of the bytes (an odd last byte is
  // not part of any unit).
  static std::u16string ReadText(std::span<const uint8_t> bytes);
  // The same text written over `text`, whose storage is kept.
  static void ReadTextInto(std::span<const uint8_t> bytes, std::u16string& text);

  // The record over the bytes; a header cut short reads its missing bytes
  // as 0 (Parse refuses such bytes).
  explicit OlEventRecord(std::span<const uint8_t> bytes);

 private:
  static constexpr size_t kItemHeaderSize = 12;

  template <class T>
  static T ReadLittleEndian(std::span<const uint8_t> bytes) {
    T value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // The usual case, all the bytes there: one load.
      if (bytes.size() >= sizeof(T)) {
        std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
      }
    }
    const size_t count = bytes.size() < sizeof(T) ? bytes.size() : sizeof(T);
    for (size_t i = 0; i < count; ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
  }

  std::span<const uint8_t> m_bytes;
  OlEventHeader m_header;
};

// While one notification is processed, the header of its "OLEvent" value
// (or that it has none) is kept once the value was read, so that deciding
// its operation type again does not ask the host for the value again.
class OlEventHeaderMemo {
 public:
  explicit OlEventHeaderMemo(HostNotification* notification);
  ~OlEventHeaderMemo();
  OlEventHeaderMemo(const OlEventHeaderMemo&) = delete;
  OlEventHeaderMemo& operator=(const OlEventHeaderMemo&) = delete;

  // The kept answer for the notification (the header, or none when it has
  // no record); null when the notification is not the one processed or its
  // value was not read yet.
  static const std::optional<OlEventHeader>* Find(HostNotification* notification);
  // The same answer, asked of this memo: no look-up of the thread's memo.
  const std::optional<OlEventHeader>* FindKept(HostNotification* notification) const;
  // Keeps the header read for the notification (null: it has no record).
  static void Keep(HostNotification* notification, const OlEventHeader* header);

  struct Kept;

 private:
  Kept* m_kept;  // the memo of the thread that made this one
};

// The notification's "OLEvent" value for a scope: given back to the
// notification when the scope ends. A value shorter than the header is
// given back at once. The value's description lives in the object: reading
// it allocates nothing of the controller's.
class OlEventValue {
 public:
  explicit OlEventValue(HostNotification* notification);
  ~OlEventValue();
  OlEventValue(const OlEventValue&) = delete;
  OlEventValue& operator=(const OlEventValue&) = delete;

  // The record; nothing when the notification has none (or a value shorter
  // than the header).
  const std::optional<OlEventRecord>& Record() const { return m_record; }

 private:
  HostNotification* m_notification;
  HostValueField m_value{kHostValueUnset, 0, nullptr};
  bool m_held = false;  // m_value is the host's and goes back to it
  std::optional<OlEventRecord> m_record;
};

}  // namespace Vexo::IoaController
