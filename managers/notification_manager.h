// CNotifMgrPLG: the behaviour-monitoring controller's notification consumer
// towards the host. It tells the host which notification codes the
// controller wants (by three configuration switches), hands every delivered
// notification to the controller core, subscribes and unsubscribes groups of
// codes when the switches change, and creates and sends the controller's own
// notifications. CNotificationCallback is the reply object attached to a sent
// notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/notification.h"
#include "hostapi/service_events.h"
#include "platform/os/clock_event.h"

class CNotificationCallback;
struct NotificationHandle;

// The sender's reply function: called with its context and the handle of the
// sent notification.
using NotificationReplyFunction = void (*)(void* context, NotificationHandle* handle);

// A notification made by CreateNotification and its reply callback (null
// until one is attached). Owned by the caller: deleting it releases both and
// detaches the callback, so a late reply never sees a freed handle.
struct NotificationHandle {
  NotificationHandle() = default;
  NotificationHandle(const NotificationHandle&) = delete;
  NotificationHandle& operator=(const NotificationHandle&) = delete;
  ~NotificationHandle();

  VexoPtr<HostNotification> notification;
  VexoPtr<CNotificationCallback> callback;
};

class CNotificationCallback final : public INotificationCallback {
 public:
  static constexpr uint32_t kKind = 5;

  // Count 1, not done, its event not signalled.
  CNotificationCallback(uint32_t value, NotificationReplyFunction function, void* context, NotificationHandle* owner);

  // IVexoInterface: QueryInterface answers 0x80000000 for every id.
  void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release() override;
  uint32_t QueryInterface(VexoIID id, void** out) override { return Vexo::QueryInterfaceNone(id, out); }

  // INotificationCallback: done (reply only), the event signalled, and the
  // sender's function called while the controller object exists and the
  // handle is still there. Both answer true.
  bool OnReply(HostNotification* notification) override;
  bool OnCancel(HostNotification* notification) override;

  uint32_t GetKind() const { return kKind; }
  // The value the sender passed (a reply time-out in ms).
  uint32_t GetValue() const { return m_value; }
  bool IsDone() const { return m_done.load(std::memory_order_acquire); }
  // Marks the callback done and signals its event (a sender giving up).
  void MarkDone();
  // Waits up to `timeoutMs` on the installed clock for a reply or a cancel.
  bool WaitForReply(uint32_t timeoutMs);

  // The handle is going away: the function is no longer called with it.
  void DetachOwner();

 private:
  ~CNotificationCallback() = default;
  void Answer(bool reply, HostNotification* notification);

  std::atomic<uint32_t> m_refCount{1};
  // Manual reset: a reply releases every waiter and stays visible.
  Vexo::Os::ClockEvent m_event{Vexo::Os::ClockEvent::ResetMode::Manual};
  std::atomic<bool> m_done{false};
  const uint32_t m_value;
  const NotificationReplyFunction m_function;
  void* const m_context;
  // Guards the owner against the handle's destruction while the function
  // runs; recursive, since the function may free the handle itself.
  std::recursive_mutex m_ownerLock;
  NotificationHandle* m_owner;
};

class CNotifMgrPLG final : public Vexo::VexoObject<CNotifMgrPLG, INotificationConsumer, IVexoServiceEvents> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<INotificationConsumer>, Vexo::InterfaceEntry<IVexoServiceEvents>>;

  static constexpr uint32_t kObjectId = 0x01012000;

  // Count 1; asks the host for its notification service (initialised whether
  // or not the host answers).
  explicit CNotifMgrPLG(IVexoInterface* host);

  // Subscribes (on) or unsubscribes (off) set A, once the service started.
  void ToggleSubscriptionSetA(bool on);
  // Subscribes or unsubscribes set B, and the core codes unless data control
  // was on at registration, once the service started.
  void ToggleSubscriptionSetB(bool on);

  // A new notification the host accepted, with its handle; null when the
  // service is missing, creates nothing or does not accept it.
  std::unique_ptr<NotificationHandle> CreateNotification(uint32_t code, uint32_t objectId, uint32_t third,
                                                         uint32_t fourth);

  // Sends the handle's notification; with a value or a function a reply
  // callback is attached first. 0x80000101 for a null handle or notification,
  // 0x8000010B without the service, else 0 (the host's answer is traced).
  uint32_t SendNotification(NotificationHandle* handle, uint32_t value, NotificationReplyFunction function,
                            void* context);

  bool IsSetAOn() const { return m_setAOn.load(); }
  bool IsSetBOn() const { return m_setBOn.load(); }
  bool IsDataControlOn() const { return m_dataControlOn.load(); }
  bool IsStarted() const { return m_started.load(); }

  // INotificationConsumer
  uint32_t GetObjectId() override { return kObjectId; }
  uint32_t RegisterNotifications(IdRegistrar* registrar) override;
  uint32_t QueryConsumerOption(uint32_t option, uint32_t* value) override;
  uint32_t SetConsumerOption(uint32_t, uint32_t) override { return VEXO_OK; }
  // 0x80000104 before the service started; else the core's code.
  uint32_t OnNotification(HostNotification* notification) override;

  // IVexoServiceEvents
  void OnServiceInitEnd() override;
  void OnServicePreStop() override;

 private:
  ~CNotifMgrPLG() override = default;

  uint32_t RegisterNotificationsUnguarded(IdRegistrar* registrar);
  // 0x00200014 followed by the behaviour object's handled codes.
  static std::vector<uint32_t> CoreCodes();
  void SubscribeAll(const uint32_t* codes, size_t count, bool subscribe);

  VexoPtr<HostNotificationService> m_service;
  // The switch bytes follow configuration; the toggles run on the
  // configuration-change path.
  std::atomic<bool> m_setAOn{false};
  std::atomic<bool> m_setBOn{false};
  std::atomic<bool> m_dataControlOn{false};
  std::atomic<bool> m_initialised{false};
  std::atomic<bool> m_started{false};
};
