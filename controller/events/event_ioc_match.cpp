/*
 * Fills an indicator-of-compromise event from a host notification: its event id, the IOC-match
 * operation type and the notification's "IOCMatch" text. The factory below builds and fills a new
 * event.
 */
#include "controller/events/event_ioc_match.h"

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {

void CEventIOCMatch::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) return;
  SetEventId(notification->GetEventId());
  SetOperationType(kOperationTypeIocMatch);
  ReadNotificationText(notification, u"IOCMatch", m_iocMatch);
}

// A null notification still yields an event, left with its defaults.
std::unique_ptr<CEventBase> CreateEventIOCMatch(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventIOCMatch>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
