// The IOA controller's notification manager (CNotifMgrPLG): the consumer
// through which the host delivers notifications to the library, the
// librarian that tells the host's notification-object service which named
// values each consumed code must carry (registered at service start while
// IOA is switched on, removed at pre-stop or when it is switched off), and
// the host's pre-delivery filter and process-uid lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/host_record_service.h"
#include "hostapi/notification.h"
#include "hostapi/notification_librarian.h"
#include "hostapi/notification_object_service.h"
#include "hostapi/process_history_service.h"
#include "hostapi/service_events.h"

namespace Vexo::IoaController {

class CNotifMgrPLG final
    : public Vexo::VexoObject<CNotifMgrPLG, INotificationConsumer, IEVMGRLibrarian, IVexoServiceEvents> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<INotificationConsumer>, Vexo::InterfaceEntry<IEVMGRLibrarian>,
                         Vexo::InterfaceEntry<IVexoServiceEvents>>;

  static constexpr uint32_t kObjectId = 0x01016100;

  // Asks the host for its record, process-history and notification-object
  // services (each null when the host does not answer). Not ready.
  explicit CNotifMgrPLG(IVexoInterface* host);

  void SetReady(bool ready) { m_ready.store(ready); }
  bool IsReady() const { return m_ready.load(); }

  // The injector's detection codes (from the detection configuration).
  void SetInjectorIds(std::vector<uint32_t> ids);
  std::vector<uint32_t> InjectorIds() const;

  // Consumer registration, then the field lists while IOA is switched on.
  void Subscribe();
  // Registers every field list once (nothing while already subscribed).
  void BuildSubscriptions();
  // Removes every field list (nothing while not subscribed).
  void Unsubscribe();
  // Unsubscribe and the consumer's unregistration, while ready.
  void UnsubscribeAndUnregister();
  bool IsSubscribed() const;

  // INotificationConsumer
  uint32_t GetObjectId() override { return kObjectId; }
  uint32_t RegisterNotifications(IdRegistrar* registrar) override;
  uint32_t QueryConsumerOption(uint32_t option, uint32_t* value) override;
  uint32_t SetConsumerOption(uint32_t option, uint32_t value) override;
  // 0x80000104 while not ready; otherwise as CtrlProcessNotification.
  uint32_t OnNotification(HostNotification* notification) override;

  // IEVMGRLibrarian
  uint64_t GetProcessUid(HostNotification* notification) override;
  bool FilterRegistryNotification(HostNotification* notification) override;

  // IVexoServiceEvents
  void OnServiceInitEnd() override { Subscribe(); }
  void OnServicePreStop() override { UnsubscribeAndUnregister(); }

 private:
  ~CNotifMgrPLG() override;

  VexoPtr<HostRecordService> m_records;
  VexoPtr<ProcessHistoryService> m_processHistory;
  VexoPtr<NotificationObjectService> m_objects;
  std::atomic<bool> m_ready{false};

  mutable std::mutex m_mutex;  // the subscribed flag, the registration sequences, the injector ids
  bool m_subscribed = false;
  std::vector<uint32_t> m_injectorIds;
};

// The codes the library consumes, in the order they are registered.
std::vector<uint32_t> ConsumedNotificationCodes(bool agentAtLeast320, const std::vector<uint32_t>& injectorIds);

}  // namespace Vexo::IoaController
