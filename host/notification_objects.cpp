#include "host/notification_objects.h"

namespace Vexo::Host {

VexoPtr<NotificationObjects> NotificationObjects::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<NotificationObjects>::Adopt(new NotificationObjects(std::move(log)));
}

IVexoInterface* NotificationObjects::ObjectOfNotification(HostNotification* notification) {
  m_log->Record(HostCall{"NotificationObjectService::ObjectOfNotification", {}, {}, notification});
  if (notification == nullptr || m_refuse.load()) return nullptr;
  notification->AddRef();
  return notification;
}

}  // namespace Vexo::Host
