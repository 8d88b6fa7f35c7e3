/*
 * Fills an upload-result event from the Origin, INNER_MD5, PACKET_MD5 and Result fields of the
 * notification, with its event id.
 */
#include "controller/events/event_srf.h"

#include "controller/events/notification_reads.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

void CEventSRF::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  // The operation type is set before any field is read, so a notification carrying none of the
  // fields still yields a file-uploaded event.
  SetOperationType(kOperationTypeFileUploaded);
  SetEventId(notification->GetEventId());
  ReadFixedExact(notification, u"Origin", m_origin);
  ReadNotificationText(notification, u"INNER_MD5", m_innerMd5);
  ReadNotificationText(notification, u"PACKET_MD5", m_packetMd5);
  ReadFixedExact(notification, u"Result", m_result);
}

// Creates the event and fills it. A null notification returns an event with its default values.
std::unique_ptr<CEventBase> CreateEventSRF(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventSRF>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
