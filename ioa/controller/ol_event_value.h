// The notification's "OLEvent" value as the IOA controller holds it while
// it reads the behaviour record (the record's layout and its reader are in
// controller/util/system/ol_event_record.h), and the header kept for the
// notification being processed.
#pragma once

#include <optional>

#include "controller/util/system/ol_event_record.h"
#include "hostapi/notification.h"

namespace Vexo::IoaController {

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
  static const std::optional<Controller::OlEventRecordHeader>* Find(HostNotification* notification);
  // The same answer, asked of this memo: no look-up of the thread's memo.
  const std::optional<Controller::OlEventRecordHeader>* FindKept(HostNotification* notification) const;
  // Keeps the header read for the notification (null: it has no record).
  static void Keep(HostNotification* notification, const Controller::OlEventRecordHeader* header);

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
  const std::optional<Controller::OlEventRecordReader>& Record() const { return m_record; }

 private:
  HostNotification* m_notification;
  HostValueField m_value{kHostValueUnset, 0, nullptr};
  bool m_held = false;  // m_value is the host's and goes back to it
  std::optional<Controller::OlEventRecordReader> m_record;
};

}  // namespace Vexo::IoaController
