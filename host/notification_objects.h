// The host's notification-object service: the host object behind each
// notification it delivers is the notification itself, so a component that
// asks for the object and then for its data interface reads the delivered
// notification. The host keeps the notifications it delivered by event id,
// so that a component may ask for one again later by its id, and keeps the
// field lists that consumers' librarians register per code. Every call is
// recorded; the service can be told to know no objects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/notification_object.h"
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

  // One registered field: its value name and host value type.
  using Field = std::pair<std::u16string, uint32_t>;

  // Recorded as "NotificationObjectService::RegisterFieldList" (code, field
  // count; the names joined by ',' as the call's name) and
  // "NotificationObjectService::RemoveFieldList" (code).
  uint32_t RegisterFieldList(IEVMGRLibrarian* librarian, uint32_t code, const IEVMGRLibrarian::Libri* fields,
                             uint32_t count) override;
  uint32_t RemoveFieldList(IEVMGRLibrarian* librarian, uint32_t code) override;
  // The kept notification of the id with one reference; null when none is
  // kept or while refusing. Recorded as
  // "NotificationObjectService::ObjectOfEventId" (event id).
  IVexoInterface* ObjectOfEventId(uint64_t eventId) override;

  // Keeps a delivered notification under its event id (replacing one kept
  // under the same id); Forget gives it up.
  void Keep(uint64_t eventId, NotificationObject* notification);
  void Forget(uint64_t eventId);
  void ForgetAll();

  // Waits (in real time, up to `limit`) until a component asked for the
  // kept notification of the id by its event id and gave back what it got:
  // a component's worker is done with it. False when that did not happen.
  bool AwaitReturned(uint64_t eventId, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The field lists registered now, by code.
  std::map<uint32_t, std::vector<Field>> FieldLists() const;

 private:
  explicit NotificationObjects(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~NotificationObjects() override = default;

  std::shared_ptr<CallLog> m_log;
  std::atomic<bool> m_refuse{false};

  mutable std::mutex m_mutex;
  std::map<uint32_t, std::vector<Field>> m_fieldLists;
  struct Kept {
    VexoPtr<NotificationObject> notification;
    uint32_t baseline = 0;  // the references held apart from a component's
    bool asked = false;
  };
  std::map<uint64_t, Kept> m_kept;
};

}  // namespace Vexo::Host
