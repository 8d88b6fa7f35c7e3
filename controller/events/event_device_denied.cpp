/*
 * Fills a device-denied event from the host notification: it sets the device-control operation
 * type and takes the operation id only when InterceptionEvent reads exactly. It then copies the
 * event id, the device texts and the device type. A null notification leaves every field at its
 * default. Values the notification lacks keep their earlier empty or zero state, and the code
 * argument is not used.
 */
#include "controller/events/event_device_denied.h"

#include "controller/events/notification_reads.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

void CEventDeviceDenied::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetOperationType(kOperationTypeDeviceControl);
  uint32_t operationId = 0;
  if (ReadFixedExact(notification, u"InterceptionEvent", operationId)) SetOperationId(operationId);
  SetEventId(notification->GetEventId());
  ReadNotificationText(notification, u"DeviceUniqueId", m_uniqueId);
  ReadNotificationText(notification, u"path", m_path);
  ReadNotificationText(notification, u"DeviceClassName", m_className);
  ReadNotificationText(notification, u"DeviceDescription", m_description);
  ReadNotificationText(notification, u"DeviceManufacturer", m_manufacturer);
  ReadFixedExact(notification, u"DeviceType", m_deviceType);
}

std::unique_ptr<CEventBase> CreateEventDeviceDenied(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventDeviceDenied>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
