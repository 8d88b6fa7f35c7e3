// The host's notification service: consumers with the codes they registered
// and subscribed, notifications the components create and send (with their
// reply callbacks, kept until the test replies or cancels), and delivery of
// a notification to the consumers of its code. Every call a component makes
// is recorded; creation, acceptance, registration and sending can be
// scripted to fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/notification_object.h"
#include "hostapi/notification.h"

namespace Vexo::Host {

class NotificationService final : public Vexo::VexoObject<NotificationService, HostNotificationService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostNotificationService>>;

  static VexoPtr<NotificationService> Create(std::shared_ptr<CallLog> log);

  // --- Scripting (test side) ---
  void SetRegisterAnswer(uint32_t code);  // answer of RegisterConsumer (negative: refused)
  void SetRefuseCreate(bool refuse);      // Create and CreateReport answer null
  void SetAcceptAnswer(uint32_t code, bool accepted);
  void SetSendAnswer(uint32_t code);

  // --- Consumers (test side) ---
  // The codes the consumer gave when it registered, in its order.
  std::vector<uint32_t> RegisteredCodes(INotificationConsumer* consumer) const;
  // The codes it receives now: registered and subscribed, less unsubscribed.
  std::set<uint32_t> ActiveCodes(INotificationConsumer* consumer) const;
  size_t ConsumerCount() const;
  // Hands the notification to every consumer of its code, outside the lock;
  // answers their codes in consumer order.
  std::vector<uint32_t> Deliver(HostNotification* notification);
  // Releases every consumer, sent notification and callback (a host that goes
  // away).
  void ReleaseAll();

  // --- Notifications (test side) ---
  struct SentNotification {
    VexoPtr<HostNotification> notification;
    VexoPtr<INotificationCallback> callback;  // null: no reply wanted
  };
  std::vector<SentNotification> Sent() const;
  std::vector<VexoPtr<NotificationObject>> Created() const;
  // Calls the sent notification's callback (false when it has none).
  bool Reply(size_t index);
  bool Cancel(size_t index);

  // --- HostNotificationService ---
  uint32_t RegisterConsumer(INotificationConsumer* consumer) override;
  uint32_t UnregisterConsumer(INotificationConsumer* consumer) override;
  HostNotification* Create(uint32_t code, uint32_t objectId, uint32_t third, uint32_t fourth) override;
  uint32_t AcceptNotification(HostNotification* notification, bool* accepted) override;
  uint32_t Subscribe(uint32_t code, INotificationConsumer* consumer) override;
  uint32_t Unsubscribe(uint32_t code, INotificationConsumer* consumer) override;
  HostNotification* CreateReport(uint32_t code, uint32_t objectId, uint32_t third, uint32_t fourth,
                                 HostNotification* analysed) override;
  uint32_t Send(HostNotification* notification, INotificationCallback* callback) override;

 private:
  explicit NotificationService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~NotificationService() override = default;

  struct Consumer {
    VexoPtr<INotificationConsumer> consumer;
    std::vector<uint32_t> registered;
    std::set<uint32_t> active;
  };

  void Record(const char* operation, std::vector<int64_t> arguments, const void* object = nullptr);
  HostNotification* MakeNotification(uint32_t code, uint32_t objectId, uint32_t third, uint32_t fourth);
  bool Answer(size_t index, bool reply);
  Consumer* Find(INotificationConsumer* consumer);
  const Consumer* Find(INotificationConsumer* consumer) const;

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::vector<Consumer> m_consumers;
  std::vector<SentNotification> m_sent;
  std::vector<VexoPtr<NotificationObject>> m_created;
  uint32_t m_registerAnswer = 0;
  bool m_refuseCreate = false;
  uint32_t m_acceptCode = 0;
  bool m_accepted = true;
  uint32_t m_sendAnswer = 0;
};

}  // namespace Vexo::Host
