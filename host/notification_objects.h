// The host's notification-object service: the host object behind each
// notification it delivers is the notification itself, so a component that
// asks for the object and then for its data interface reads the delivered
// notification. Every call is recorded; the service can be told to know no
// objects.
#pragma once

#include <atomic>
#include <memory>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/notification_object_service.h"

namespace Vexo::Host {

class NotificationObjects final : public Vexo::VexoObject<NotificationObjects, NotificationObjectService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<NotificationObjectService>>;

  static VexoPtr<NotificationObjects> Create(std::shared_ptr<CallLog> log);

  // With `refuse` set, ObjectOfNotification answers null.
  void SetRefuse(bool refuse) { m_refuse.store(refuse); }

  // The notification itself with one reference; null for a null notification
  // or while refusing. Recorded as "NotificationObjectService::ObjectOfNotification".
  IVexoInterface* ObjectOfNotification(HostNotification* notification) override;

 private:
  explicit NotificationObjects(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~NotificationObjects() override = default;

  std::shared_ptr<CallLog> m_log;
  std::atomic<bool> m_refuse{false};
};

}  // namespace Vexo::Host
