/*
 * Fills a CEventAmsi from the host's notification for a buffer handed to the antimalware scan
 * interface, and offers a factory that builds and fills one. Only code 0x200040 is taken; any
 * other code or a null notification leaves the event with its defaults. The process and thread ids
 * become the base's keys, while the session, names, path and content go to the event's own fields.
 */
#include "controller/events/event_amsi.h"

#include <span>

#include "controller/events/notification_reads.h"
#include "controller/util/system/ol_event_record.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCodeAmsiScan = 0x00200040;

}  // namespace

void CEventAmsi::FillFromNotification(HostNotification* notification, uint32_t code) {
  // The operation type and event id are set only for the matching code.
  if (notification == nullptr || code != kCodeAmsiScan) {
    return;
  }
  SetOperationType(kOperationTypeMitreAmsi);
  SetEventId(notification->GetEventId());
  uint32_t processId = 0;
  if (ReadFixedExact(notification, u"InterceptionPID", processId)) SetProcessKey(processId);
  uint32_t threadId = 0;
  if (ReadFixedExact(notification, u"InterceptionTID", threadId)) SetThreadKey(threadId);
  ReadNotificationText(notification, u"InterceptionProcPath", m_processPath);
  ReadFixedExact(notification, u"InterceptionAmsiSession", m_session);
  ReadNotificationText(notification, u"InterceptionAmsiAppName", m_appName);
  ReadNotificationText(notification, u"InterceptionAmsiContentName", m_contentName);

  // The scanned buffer comes as bytes: UTF-16 units up to a NUL or the
  // value's end, an odd last byte dropped.
  HostValueField content{kHostValueUnset, 0, nullptr};
  // A negative result means no value was obtained and nothing needs freeing; a value of another
  // type, or with no data, is freed without being kept.
  if (static_cast<int32_t>(notification->GetValue(u"InterceptionAmsiContent", &content)) >= 0) {
    if (content.type == kHostValueBytes && content.data != nullptr) {
      m_content = ReadItemText(std::span<const uint8_t>(static_cast<const uint8_t*>(content.data), content.size));
    }
    notification->FreeValue(&content);
  }
}

std::unique_ptr<CEventBase> CreateEventAmsi(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventAmsi>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
