/*
 * Builds the clipboard-copy event from a host notification: operation type, event id, the acting
 * process and thread, and the copied text converted to UTF-8. CreateEventClipboard makes the event
 * and fills it in one step. A null notification leaves every field at its default.
 */
#include "controller/events/event_clipboard.h"

#include <span>

#include "controller/events/event_services.h"
#include "controller/events/notification_reads.h"
#include "controller/util/system/ol_event_record.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {

void CEventClipboard::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetOperationType(kOperationTypeClipboardCopy);
  SetEventId(notification->GetEventId());
  uint32_t processId = 0;
  // The 32-bit process id becomes the process key. The image path is looked up only when the id
  // was read, so a missing id leaves both key and path empty.
  if (ReadFixedExact(notification, u"InterceptionPID", processId)) {
    SetProcessKey(processId);
    SetPath(GetProcessImagePathByPid(TheEventServices().HostServiceProvider(), processId, 0));
  }
  uint32_t threadId = 0;
  // The thread key is set even when this read fails; it is then 0.
  ReadFixedExact(notification, u"InterceptionTID", threadId);
  SetThreadKey(threadId);

  // The copied text comes as UTF-16 bytes; it ends at a NUL or at the
  // value's end.
  HostValueField value{kHostValueUnset, 0, nullptr};
  // The value is freed only when GetValue succeeded. A missing or empty value leaves m_text unset,
  // so the clipboard getters answer null and 0.
  if (notification->GetValue(u"InterceptedClipboard", &value) == 0) {
    if (value.data != nullptr && value.size != 0) {
      const std::u16string text =
          ReadItemText(std::span<const uint8_t>(static_cast<const uint8_t*>(value.data), value.size));
      m_text = Utf16ToUtf8(text);
    }
    notification->FreeValue(&value);
  }
}

std::unique_ptr<CEventBase> CreateEventClipboard(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventClipboard>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
