// The cursor over the "OLEvent" record of a host notification: the record
// is a byte block with a 32-byte header followed by its items, laid out
// and read as ol_event_record.h describes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "controller/util/system/ol_event_record.h"

struct HostValueField;
class HostNotification;

namespace Vexo::Controller {

// Three words, in order: the current item, the first item (both start right
// after the header), and the start of the value's bytes.
struct OlEventCursor {
  const uint8_t* currentItem;
  const uint8_t* firstItem;
  const uint8_t* valueStart;
};

// The cursor and the notification's value it walks. The value is the host's
// allocation: give it back with the notification's FreeValue before dropping
// it.
struct OlEventInterface {
  std::unique_ptr<OlEventCursor> cursor;
  std::unique_ptr<HostValueField> value;
};

// Reads the notification's value "OLEvent" (whatever its type) and makes a
// cursor over it. Both are null when the value cannot be read, or when it is
// shorter than the header (the cursor would lie outside it); such a value is
// given back at once. Allocation failure throws std::bad_alloc.
OlEventInterface AcquireOlEventInterface(HostNotification* notification);

// The notification's value "OLEvent" alone, held in place, for readers that
// walk the record with a reader of their own: read as AcquireOlEventInterface
// reads it (nothing when unreadable or shorter than the header, such a value
// given back at once), and given back by Free or at the end of its scope.
class HeldOlEventValue {
 public:
  explicit HeldOlEventValue(HostNotification* notification);
  ~HeldOlEventValue() { Free(); }
  HeldOlEventValue(const HeldOlEventValue&) = delete;
  HeldOlEventValue& operator=(const HeldOlEventValue&) = delete;

  // The record's bytes; empty when there is none or once given back.
  std::span<const uint8_t> Bytes() const;
  void Free();

 private:
  HostNotification* m_notification = nullptr;  // null when nothing is held
  const void* m_data = nullptr;
  uint32_t m_size = 0;
  uint32_t m_type = 0;
};

}  // namespace Vexo::Controller
