// The host's record service: components create telemetry records, fill them
// with named values and send them. Sent records are kept in order for tests
// and the main job's output, and delivered to the registered consumers of
// their code. Whether a record is accepted, and what a send answers, can be
// scripted.
//
// Calls are recorded as "HostRecordService::RegisterConsumer",
// "::UnregisterConsumer", "::CreateRecord" (code, source, flag),
// "::AcceptRecord" (code, accepted) and "::SendRecord" (code).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/notification_object.h"
#include "hostapi/host_record_service.h"

namespace Vexo::Host {

class RecordService final : public Vexo::VexoObject<RecordService, HostRecordService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostRecordService>>;

  static VexoPtr<RecordService> Create(std::shared_ptr<CallLog> log);

  void SetRefuseCreate(bool refuse);  // CreateRecord answers null
  void SetAccepted(bool accepted);    // AcceptRecord's answer (default true)
  void SetSendAnswer(uint32_t code);  // SendRecord's answer (default 0)

  // The records sent, in order (also those whose send was answered with a
  // failure), and the emptying of that list.
  std::vector<VexoPtr<NotificationObject>> Sent() const;
  void ClearSent();

  // Releases every consumer (a host going away).
  void ReleaseAll();

  uint32_t RegisterConsumer(INotificationConsumer* consumer) override;
  uint32_t UnregisterConsumer(INotificationConsumer* consumer) override;
  HostNotification* CreateRecord(uint32_t code, uint32_t source, uint32_t flag, uint32_t reserved) override;
  uint32_t SendRecord(HostNotification* record) override;
  uint32_t AcceptRecord(HostNotification* record, bool* accepted) override;

 private:
  explicit RecordService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~RecordService() override = default;

  void Record(const char* operation, std::vector<int64_t> arguments, const void* object = nullptr);
  // The record as the stand-in made it, or null for a stranger's object.
  VexoPtr<NotificationObject> Known(HostNotification* record) const;

  struct Consumer {
    VexoPtr<INotificationConsumer> consumer;
    std::vector<uint32_t> codes;
  };

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::vector<VexoPtr<NotificationObject>> m_created;  // made and not yet sent
  std::vector<VexoPtr<NotificationObject>> m_sent;
  std::vector<Consumer> m_consumers;
  bool m_refuseCreate = false;
  bool m_accepted = true;
  uint32_t m_sendAnswer = 0;
};

}  // namespace Vexo::Host
