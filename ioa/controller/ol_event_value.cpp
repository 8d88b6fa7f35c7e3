/*
 * Holds a notification's "OLEvent" value for a scope and opens the behaviour record over its
 * bytes. Alongside it, a per-thread memo keeps the header found for the notification being
 * processed. Making an OlEventHeaderMemo for a notification arms the thread's slot. Each
 * OlEventValue then built for that notification stores its header, or that it has none, and Find
 * and FindKept hand this back until the memo's destructor clears the slot. Constructing a second
 * memo overwrites the slot.
 */
#include "ioa/controller/ol_event_value.h"

#include "hostapi/notification.h"

namespace Vexo::IoaController {

OlEventValue::OlEventValue(HostNotification* notification) : m_notification(notification) {
  if (notification != nullptr && static_cast<int32_t>(notification->GetValue(u"OLEvent", &m_value)) >= 0) {
    if (m_value.data == nullptr || m_value.size < Controller::kOlEventRecordHeaderSize) {
      // Given back at once with m_held left false, so the destructor does not free it again.
      notification->FreeValue(&m_value);
    } else {
      m_held = true;
      // At least a header's bytes: the record opens.
      m_record = Controller::OlEventRecordReader::Open(
          std::span<const uint8_t>(static_cast<const uint8_t*>(m_value.data), m_value.size));
    }
  }
  // Called whatever the read gave: a failed or short read is kept as "no record".
  OlEventHeaderMemo::Keep(notification, m_record ? &m_record->Header() : nullptr);
}

// The notification being processed on this thread and what it was found to
// hold.
struct OlEventHeaderMemo::Kept {
  HostNotification* notification = nullptr;
  bool known = false;
  std::optional<Controller::OlEventRecordHeader> header;
};

namespace {

thread_local OlEventHeaderMemo::Kept t_olEventHeaderMemo;

const std::optional<Controller::OlEventRecordHeader>* OlEventHeaderOfMemo(const OlEventHeaderMemo::Kept& memo,
                                                                          HostNotification* notification) {
  // Null means not known yet; a pointer to an empty optional means known to have no record.
  return notification != nullptr && memo.notification == notification && memo.known ? &memo.header : nullptr;
}

}  // namespace

OlEventHeaderMemo::OlEventHeaderMemo(HostNotification* notification) : m_kept(&t_olEventHeaderMemo) {
  *m_kept = Kept{notification, false, std::nullopt};
}

// Afterwards every look-up answers null until another memo is made.
OlEventHeaderMemo::~OlEventHeaderMemo() { *m_kept = Kept{}; }

const std::optional<Controller::OlEventRecordHeader>* OlEventHeaderMemo::Find(HostNotification* notification) {
  return OlEventHeaderOfMemo(t_olEventHeaderMemo, notification);
}

const std::optional<Controller::OlEventRecordHeader>* OlEventHeaderMemo::FindKept(
    HostNotification* notification) const {
  return OlEventHeaderOfMemo(*m_kept, notification);
}

void OlEventHeaderMemo::Keep(HostNotification* notification, const Controller::OlEventRecordHeader* header) {
  if (notification == nullptr) return;
  Kept& memo = t_olEventHeaderMemo;
  // Only the notification the thread's memo was made for is kept.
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
