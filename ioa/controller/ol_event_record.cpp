#include "ioa/controller/ol_event_record.h"

#include <bit>
#include <cstring>

#include "hostapi/notification.h"

namespace Vexo::IoaController {

std::u16string OlEventRecord::ReadText(std::span<const uint8_t> bytes) {
  std::u16string text;
  ReadTextInto(bytes, text);
  return text;
}

void OlEventRecord::ReadTextInto(std::span<const uint8_t> bytes, std::u16string& text) {
  // The length first, then the units in one go. The NUL is looked for four
  // units at a time (a word with a zero unit among them stops the fast
  // steps), then unit by unit.
  const size_t available = bytes.size() / 2;
  const uint8_t* data = bytes.data();
  size_t units = 0;
  while (units + 4 <= available) {
    uint64_t word = 0;
    std::memcpy(&word, data + 2 * units, sizeof(word));
    if (((word - 0x0001000100010001ull) & ~word & 0x8000800080008000ull) != 0) break;
    units += 4;
  }
  while (units < available && (data[2 * units] | data[2 * units + 1]) != 0) ++units;
  if (units == 0) {
    text.clear();  // the bytes may be none at all (no pointer)
    return;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(data) % alignof(char16_t) == 0) {
      // The usual case: written once over the kept storage, not filled
      // with zeros first.
      text.assign(reinterpret_cast<const char16_t*>(data), units);
    } else {
      text.resize(units);
      std::memcpy(text.data(), data, 2 * units);
    }
  } else {
    text.resize(units);
    for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
}

OlEventRecord::OlEventRecord(std::span<const uint8_t> bytes) : m_bytes(bytes) {
  m_header.operationType = ReadU32(bytes);
  m_header.operationId = ReadU32(bytes.subspan(4));
  m_header.processId = ReadU64(bytes.subspan(8));
  m_header.threadId = ReadU64(bytes.subspan(16));
  m_header.headerValue = ReadU64(bytes.subspan(24));
}

std::optional<OlEventRecord> OlEventRecord::Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  return OlEventRecord(bytes);
}

OlEventValue::OlEventValue(HostNotification* notification) : m_notification(notification) {
  if (notification != nullptr && static_cast<int32_t>(notification->GetValue(u"OLEvent", &m_value)) >= 0) {
    if (m_value.data == nullptr || m_value.size < OlEventRecord::kHeaderSize) {
      notification->FreeValue(&m_value);
    } else {
      m_held = true;
      // At least a header's bytes: the record, built where it is kept.
      m_record.emplace(std::span<const uint8_t>(static_cast<const uint8_t*>(m_value.data), m_value.size));
    }
  }
  OlEventHeaderMemo::Keep(notification, m_record ? &m_record->Header() : nullptr);
}

// The notification being processed on this thread and what it was found to
// hold.
struct OlEventHeaderMemo::Kept {
  HostNotification* notification = nullptr;
  bool known = false;
  std::optional<OlEventHeader> header;
};

namespace {

thread_local OlEventHeaderMemo::Kept t_olEventHeaderMemo;

const std::optional<OlEventHeader>* OlEventHeaderOfMemo(const OlEventHeaderMemo::Kept& memo,
                                                        HostNotification* notification) {
  return notification != nullptr && memo.notification == notification && memo.known ? &memo.header : nullptr;
}

}  // namespace

OlEventHeaderMemo::OlEventHeaderMemo(HostNotification* notification) : m_kept(&t_olEventHeaderMemo) {
  *m_kept = Kept{notification, false, std::nullopt};
}

OlEventHeaderMemo::~OlEventHeaderMemo() {
  *m_kept = Kept{};
}

const std::optional<OlEventHeader>* OlEventHeaderMemo::Find(HostNotification* notification) {
  return OlEventHeaderOfMemo(t_olEventHeaderMemo, notification);
}

const std::optional<OlEventHeader>* OlEventHeaderMemo::FindKept(HostNotification* notification) const {
  return OlEventHeaderOfMemo(*m_kept, notification);
}

void OlEventHeaderMemo::Keep(HostNotification* notification, const OlEventHeader* header) {
  if (notification == nullptr) return;
  Kept& memo = t_olEventHeaderMemo;
  if (memo.notification != notification) return;
  memo.known = true;
  if (header != nullptr) {
    memo.header = *header;
  } else {
    memo.header.reset();
  }
}

OlEventValue::~OlEventValue() {
  if (m_held) m_notification->FreeValue(&m_value);
}

}  // namespace Vexo::IoaController
