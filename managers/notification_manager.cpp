/*
 * Implements the host-side notification consumer and the reply callback. At registration three
 * switch items decide which code sets go to the registrar, each read afresh through the log hooks'
 * config service. The decisions are kept in atomics that the later toggles compare against.
 * Delivered notifications and toggles are passed on only after OnServiceInitEnd marks the service
 * started. CreateNotification and SendNotification build a handle that owns the host notification
 * and a reference-counted callback. The callback's Answer signals its event first, then calls the
 * sender's function under the owner lock, so a destroyed handle detaches the callback and later
 * answers skip the function.
 */
#include "managers/notification_manager.h"

#include <exception>
#include <iterator>
#include <new>

#include "framework/framework_trace.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"

namespace {

// Switch items read at registration. Data control only decides whether the core codes are
// registered, never sets A or B.
constexpr uint32_t kNotificationManagerItemSetASwitch = 0x01012055;
constexpr uint32_t kNotificationManagerItemProtection = 0x01012011;
constexpr uint32_t kNotificationManagerItemDataControl = 0x01012023;

// Set A: registered or subscribed while item 0x01012055 is on.
constexpr uint32_t kSetA[] = {0x03001004, 0x04032001, 0x04033001};

// Set B: registered or subscribed while protection (item 0x01012011) is on.
constexpr uint32_t kSetB[] = {
    0x00200002, 0x00100003, 0x00100004, 0x00100005, 0x04017003, 0x00200015, 0x00200018, 0x0010001C,
    0x00200001, 0x00200019, 0x0020001E, 0x00200011, 0x00100024, 0x0020001F, 0x0300100C, 0x0010001F,
    0x00200021, 0x03001006, 0x00200027, 0x0020002C, 0x0020002A, 0x0020002B, 0x0020002E, 0x0020002F,
    0x00200030, 0x00200013, 0x00200050, 0x00200033, 0x0020003C, 0x0020003D, 0x0020003E, 0x00100029,
    0x00200051, 0x00100030, 0x04017002, 0x00200074, 0x04026001, 0x0201A001, 0x0020000B, 0x0401C00D,
};
// Guards the set sizes; a code added or removed means changing these counts.
static_assert(std::size(kSetA) == 3);
static_assert(std::size(kSetB) == 40);

// The first core code; the behaviour object's handled codes follow it.
constexpr uint32_t kCoreCode = 0x00200014;

const char* OnOff(bool on) { return on ? "on" : "off"; }

// second defaults to a null argument for formats with one placeholder.
void TraceNotification(uint32_t level, uint32_t number, std::string_view format, const Vexo::Os::TraceArg& first,
                       const Vexo::Os::TraceArg& second = Vexo::Os::TraceArg(nullptr)) {
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagNotification, level, number, format, first, second);
}

// Reads a switch item through GetConfigService, taken for the one read and
// given back after it; an unreadable item keeps `value`.
void ReadSwitch(uint32_t item, bool* value) {
  VexoPtr<IConfigurable> store = Vexo::LogHooks().GetConfigService();
  GetConfigBool(store.get(), 0, item, value);
}

}  // namespace

// DetachOwner takes the callback's owner lock, so this destructor waits for a reply function
// already running on another thread. When it runs inside that function on the same thread, the
// recursive lock lets it through.
NotificationHandle::~NotificationHandle() {
  if (callback != nullptr) callback->DetachOwner();
}

CNotificationCallback::CNotificationCallback(uint32_t value, NotificationReplyFunction function, void* context,
                                             NotificationHandle* owner)
    : m_value(value), m_function(function), m_context(context), m_owner(owner) {}

uint32_t CNotificationCallback::Release() {
  // fetch_sub answers the old count, hence the minus one, and acq_rel orders earlier writes before
  // the delete. Example: count 2 gives 1 and keeps the object; count 1 gives 0 and deletes it.
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

bool CNotificationCallback::OnReply(HostNotification* notification) {
  Answer(true, notification);
  return true;
}

bool CNotificationCallback::OnCancel(HostNotification* notification) {
  Answer(false, notification);
  return true;
}

void CNotificationCallback::MarkDone() {
  m_done.store(true, std::memory_order_release);
  m_event.Set();
}

// False on time-out or any other wait result. The manual-reset event stays signalled after one
// answer, so later waits return at once.
bool CNotificationCallback::WaitForReply(uint32_t timeoutMs) {
  return m_event.Wait(timeoutMs) == Vexo::Os::WaitResult::Signaled;
}

void CNotificationCallback::DetachOwner() {
  std::lock_guard lock(m_ownerLock);
  m_owner = nullptr;
}

void CNotificationCallback::Answer(bool reply, HostNotification* notification) {
  // Kept alive for the call, whatever the reply function releases.
  VexoPtr<CNotificationCallback> self(this);
  try {
    TraceNotification(Vexo::Os::kTraceLevelVerbose, Vexo::kTraceNotifReply, "{} for notification {}",
                      reply ? "reply" : "cancel", notification);
    // Only a reply marks done, while a cancel just signals, so IsDone tells a woken waiter which
    // of the two arrived.
    if (reply) m_done.store(true, std::memory_order_release);
    m_event.Set();
    if (m_function == nullptr) return;
    // The sender's function reaches the controller's objects: it runs only
    // while the controller takes calls, so that a teardown waits for an
    // answer in progress and drops the later ones (the event above still
    // wakes every waiter).
    const Vexo::HostCallbackScope callback;
    if (!callback) {
      TraceNotification(Vexo::Os::kTraceLevelVerbose, Vexo::kTraceNotifReply,
                        "{} for notification {}: dropped, stopping", reply ? "reply" : "cancel", notification);
      return;
    }
    // A missing controller object drops the answer without a trace.
    if (!Vexo::CoreHooks().ControllerExists()) return;
    // Held across the call, so a DetachOwner on another thread waits until the function returns.
    std::lock_guard lock(m_ownerLock);
    if (m_owner == nullptr) return;
    m_function(m_context, m_owner);
  } catch (const std::exception& error) {
    // The host's thread never sees the sender's exception.
    TraceNotification(Vexo::Os::kTraceLevelError, Vexo::kTraceNotifCallbackFailed, "reply handling failed: {}",
                      error.what());
  }
}

// m_initialised is set even for a null host, leaving m_service null. The service hooks therefore
// also check m_service.
CNotifMgrPLG::CNotifMgrPLG(IVexoInterface* host) {
  if (!m_initialised.load()) {
    if (host != nullptr) m_service.QueryFrom(host);
    m_initialised.store(true);
  }
}

std::vector<uint32_t> CNotifMgrPLG::CoreCodes() {
  std::vector<uint32_t> codes{kCoreCode};
  Vexo::BehaviourHooks().GetHandledCodes(&codes);
  return codes;
}

uint32_t CNotifMgrPLG::RegisterNotifications(IdRegistrar* registrar) {
  if (registrar == nullptr) return VEXO_E_INVALIDARG;
  // Exceptions thrown during registration become codes; codes pushed before the throw are not
  // taken back.
  try {
    return RegisterNotificationsUnguarded(registrar);
  } catch (const std::bad_alloc&) {
    TraceNotification(Vexo::Os::kTraceLevelError, Vexo::kTraceNotifCallbackFailed, "RegisterNotifications: {}",
                      "out of memory");
    return VEXO_E_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    TraceNotification(Vexo::Os::kTraceLevelError, Vexo::kTraceNotifCallbackFailed, "RegisterNotifications: {}",
                      error.what());
    return VEXO_E_FAIL;
  }
}

uint32_t CNotifMgrPLG::RegisterNotificationsUnguarded(IdRegistrar* registrar) {
  bool setA = true;  // an unreadable item counts as on
  ReadSwitch(kNotificationManagerItemSetASwitch, &setA);
  TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifRegistration, "set A {}", OnOff(setA));
  if (setA) {
    m_setAOn.store(true);
    // The registrar receives the address of each code in the constant array, which lives for the
    // whole program.
    for (const uint32_t& code : kSetA) registrar->PushBack(&code);
  }

  // Unlike set A, an unreadable protection or data-control item counts as off.
  bool protection = false;
  ReadSwitch(kNotificationManagerItemProtection, &protection);
  TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifRegistration, "set B {}", OnOff(protection));
  if (protection) {
    m_setBOn.store(true);
    for (const uint32_t& code : kSetB) registrar->PushBack(&code);
  }

  bool dataControl = false;
  ReadSwitch(kNotificationManagerItemDataControl, &dataControl);
  // Stored even when off, because ToggleSubscriptionSetB reads it to decide whether the core codes
  // follow protection.
  m_dataControlOn.store(dataControl);
  TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifRegistration, "data control {}",
                    OnOff(dataControl));

  // The core codes are pushed once when either switch is on. Example: protection off and data
  // control on registers the core codes but not set B.
  if (protection || dataControl) {
    const std::vector<uint32_t> codes = CoreCodes();
    for (const uint32_t& code : codes) registrar->PushBack(&code);
    TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifRegistration, "core codes: {}",
                      static_cast<uint64_t>(codes.size()));
  }
  return VEXO_OK;
}

uint32_t CNotifMgrPLG::QueryConsumerOption(uint32_t, uint32_t* value) {
  // Every option reads 1, whatever the option number.
  if (value != nullptr) *value = 1;
  return VEXO_OK;
}

uint32_t CNotifMgrPLG::OnNotification(HostNotification* notification) {
  // Before OnServiceInitEnd nothing reaches the core.
  if (!m_started.load()) {
    TraceNotification(Vexo::Os::kTraceLevelWarning, Vexo::kTraceNotifEarlyNotification,
                      "notification before the service started: {}", notification);
    return VEXO_E_NOT_READY;
  }
  try {
    return static_cast<uint32_t>(Vexo::CoreHooks().OLCtrlProcessNotification(notification));
  } catch (const std::bad_alloc&) {
    TraceNotification(Vexo::Os::kTraceLevelError, Vexo::kTraceNotifCallbackFailed, "OnNotification: {}",
                      "out of memory");
    return VEXO_E_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    TraceNotification(Vexo::Os::kTraceLevelError, Vexo::kTraceNotifCallbackFailed, "OnNotification: {}", error.what());
    return VEXO_E_FAIL;
  }
}

void CNotifMgrPLG::OnServiceInitEnd() {
  // started is set before the consumer is registered, so it stays true even when registration
  // fails.
  if (!m_initialised.load() || m_service == nullptr) return;
  m_started.store(true);
  try {
    const uint32_t code = m_service->RegisterConsumer(static_cast<INotificationConsumer*>(this));
    TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifConsumerRegistered,
                      "consumer registration {} ({})", Vexo::Succeeded(code) ? "OK" : "noOK", Vexo::Os::Hex(code));
  } catch (const std::exception& error) {
    TraceNotification(Vexo::Os::kTraceLevelError, Vexo::kTraceNotifCallbackFailed, "OnServiceInitEnd: {}",
                      error.what());
  }
}

void CNotifMgrPLG::OnServicePreStop() {
  if (!m_initialised.load() || m_service == nullptr) return;
  try {
    // Unregisters the same consumer pointer that OnServiceInitEnd registered; the answer is only
    // traced.
    const uint32_t code = m_service->UnregisterConsumer(static_cast<INotificationConsumer*>(this));
    TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifConsumerUnregistered,
                      "consumer unregistered: {}", Vexo::Os::Hex(code));
  } catch (const std::exception& error) {
    TraceNotification(Vexo::Os::kTraceLevelError, Vexo::kTraceNotifCallbackFailed, "OnServicePreStop: {}",
                      error.what());
  }
}

// The answers of Subscribe and Unsubscribe are ignored, and every code is attempted.
void CNotifMgrPLG::SubscribeAll(const uint32_t* codes, size_t count, bool subscribe) {
  INotificationConsumer* consumer = this;
  for (size_t index = 0; index < count; ++index) {
    if (subscribe) {
      m_service->Subscribe(codes[index], consumer);
    } else {
      m_service->Unsubscribe(codes[index], consumer);
    }
  }
}

void CNotifMgrPLG::ToggleSubscriptionSetA(bool on) {
  if (!m_started.load()) {
    TraceNotification(Vexo::Os::kTraceLevelVerbose, Vexo::kTraceNotifNotStarted, "set A {} ignored: not started",
                      OnOff(on));
    return;
  }
  // Returns early when unchanged. Set A's flag is stored before the calls.
  if (on == m_setAOn.load()) return;
  m_setAOn.store(on);
  SubscribeAll(kSetA, std::size(kSetA), on);
  TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifToggle, "set A {}", OnOff(on));
}

void CNotifMgrPLG::ToggleSubscriptionSetB(bool on) {
  if (!m_started.load()) {
    TraceNotification(Vexo::Os::kTraceLevelVerbose, Vexo::kTraceNotifNotStarted, "set B {} ignored: not started",
                      OnOff(on));
    return;
  }
  // Set B's flag is stored only after the subscription calls, unlike set A.
  if (on == m_setBOn.load()) return;
  SubscribeAll(kSetB, std::size(kSetB), on);
  if (!m_dataControlOn.load()) {
    // Without data control the core codes follow protection.
    const std::vector<uint32_t> codes = CoreCodes();
    SubscribeAll(codes.data(), codes.size(), on);
    TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifToggle, "core codes {}", OnOff(on));
  }
  m_setBOn.store(on);
  TraceNotification(Vexo::Os::kTraceLevelInformation, Vexo::kTraceNotifToggle, "set B {}", OnOff(on));
}

std::unique_ptr<NotificationHandle> CNotifMgrPLG::CreateNotification(uint32_t code, uint32_t objectId, uint32_t third,
                                                                     uint32_t fourth) {
  auto handle = std::make_unique<NotificationHandle>();
  if (m_service == nullptr) return nullptr;
  handle->notification = VexoPtr<HostNotification>::Adopt(m_service->Create(code, objectId, third, fourth));
  if (handle->notification == nullptr) return nullptr;
  // Marks the origin before the host is asked to accept the notification.
  handle->notification->MarkOrigin(kNotificationOriginComponent);
  bool accepted = false;
  const uint32_t answer = m_service->AcceptNotification(handle->notification.get(), &accepted);
  if (Vexo::Failed(answer) || !accepted) return nullptr;  // the handle releases what it holds
  return handle;
}

uint32_t CNotifMgrPLG::SendNotification(NotificationHandle* handle, uint32_t value, NotificationReplyFunction function,
                                        void* context) {
  if (handle == nullptr || handle->notification == nullptr) return VEXO_E_INVALIDARG;
  // With value 0 and a null function, any existing callback is kept and sent again. Otherwise the
  // old callback is detached from this handle and replaced.
  if (value != 0 || function != nullptr) {
    if (handle->callback != nullptr) handle->callback->DetachOwner();
    handle->callback =
        VexoPtr<CNotificationCallback>::Adopt(new CNotificationCallback(value, function, context, handle));
  }
  if (m_service == nullptr) return VEXO_E_MISSING_INTERFACE;
  // The host's answer is not the sender's business: a refused send simply
  // never replies, and a waiting sender ends at its time-out.
  const uint32_t answer = m_service->Send(handle->notification.get(), handle->callback.get());
  if (Vexo::Failed(answer)) {
    TraceNotification(Vexo::Os::kTraceLevelWarning, Vexo::kTraceNotifSendAnswer, "the host refused the send: {}",
                      Vexo::Os::Hex(answer));
  }
  return VEXO_OK;
}
