/*
 * Test host notification service. A consumer that registers is asked for its codes, and all of
 * them start active; Subscribe and Unsubscribe change only the active set. Deliver calls
 * OnNotification on every consumer active for the notification's code. Create and CreateReport
 * make NotificationObjects, which are kept in m_created. Send stores a notification and its
 * callback so that a later Reply or Cancel can answer it. The Set methods choose the canned
 * answers. m_mutex guards all state, and consumer and callback calls run outside it.
 */
#include "host/notification_service.h"

#include <utility>

namespace Vexo::Host {

VexoPtr<NotificationService> NotificationService::Create(std::shared_ptr<CallLog> log) {
  // Without a log of its own the service still records, so Record never dereferences null.
  if (log == nullptr) log = std::make_shared<CallLog>();
  return VexoPtr<NotificationService>::Adopt(new NotificationService(std::move(log)));
}

void NotificationService::Record(const char* operation, std::vector<int64_t> arguments, const void* object) {
  m_log->Record(HostCall{operation, std::move(arguments), {}, object});
}

void NotificationService::SetRegisterAnswer(uint32_t code) {
  std::lock_guard lock(m_mutex);
  m_registerAnswer = code;
}

void NotificationService::SetRefuseCreate(bool refuse) {
  std::lock_guard lock(m_mutex);
  m_refuseCreate = refuse;
}

void NotificationService::SetAcceptAnswer(uint32_t code, bool accepted) {
  std::lock_guard lock(m_mutex);
  m_acceptCode = code;
  m_accepted = accepted;
}

void NotificationService::SetSendAnswer(uint32_t code) {
  std::lock_guard lock(m_mutex);
  m_sendAnswer = code;
}

// A linear search by pointer that returns the first match; callers hold m_mutex.
NotificationService::Consumer* NotificationService::Find(INotificationConsumer* consumer) {
  for (Consumer& entry : m_consumers) {
    if (entry.consumer.get() == consumer) return &entry;
  }
  return nullptr;
}

const NotificationService::Consumer* NotificationService::Find(INotificationConsumer* consumer) const {
  for (const Consumer& entry : m_consumers) {
    if (entry.consumer.get() == consumer) return &entry;
  }
  return nullptr;
}

std::vector<uint32_t> NotificationService::RegisteredCodes(INotificationConsumer* consumer) const {
  std::lock_guard lock(m_mutex);
  const Consumer* entry = Find(consumer);
  return entry != nullptr ? entry->registered : std::vector<uint32_t>();
}

std::set<uint32_t> NotificationService::ActiveCodes(INotificationConsumer* consumer) const {
  std::lock_guard lock(m_mutex);
  const Consumer* entry = Find(consumer);
  return entry != nullptr ? entry->active : std::set<uint32_t>();
}

size_t NotificationService::ConsumerCount() const {
  std::lock_guard lock(m_mutex);
  return m_consumers.size();
}

std::vector<uint32_t> NotificationService::Deliver(HostNotification* notification) {
  std::vector<uint32_t> answers;
  if (notification == nullptr) return answers;
  // The code is read before the lock is taken.
  const uint32_t code = notification->GetCode();
  std::vector<VexoPtr<INotificationConsumer>> consumers;
  {
    std::lock_guard lock(m_mutex);
    for (const Consumer& entry : m_consumers) {
      if (entry.active.count(code) != 0) consumers.push_back(entry.consumer);
    }
  }
  for (const VexoPtr<INotificationConsumer>& consumer : consumers) {
    answers.push_back(consumer->OnNotification(notification));
  }
  return answers;
}

void NotificationService::ReleaseAll() {
  // These locals are declared before the lock, so the references they take over are released after
  // unlocking.
  std::vector<Consumer> consumers;
  std::vector<SentNotification> sent;
  std::vector<VexoPtr<NotificationObject>> created;
  std::lock_guard lock(m_mutex);
  consumers.swap(m_consumers);
  sent.swap(m_sent);
  created.swap(m_created);
}

std::vector<NotificationService::SentNotification> NotificationService::Sent() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

std::vector<VexoPtr<NotificationObject>> NotificationService::Created() const {
  std::lock_guard lock(m_mutex);
  return m_created;
}

bool NotificationService::Answer(size_t index, bool reply) {
  // The entry is copied under the lock, with its own references, so the callback runs unlocked
  // even if ReleaseAll empties m_sent meanwhile.
  SentNotification sent;
  {
    std::lock_guard lock(m_mutex);
    if (index >= m_sent.size()) return false;
    sent = m_sent[index];
  }
  // An index past the end or a Send without a callback gives false.
  if (sent.callback == nullptr) return false;
  return reply ? sent.callback->OnReply(sent.notification.get()) : sent.callback->OnCancel(sent.notification.get());
}

bool NotificationService::Reply(size_t index) { return Answer(index, true); }

bool NotificationService::Cancel(size_t index) { return Answer(index, false); }

uint32_t NotificationService::RegisterConsumer(INotificationConsumer* consumer) {
  // The call is recorded before the null check.
  Record("HostNotificationService::RegisterConsumer", {}, consumer);
  if (consumer == nullptr) return VEXO_E_INVALIDARG;
  {
    std::lock_guard lock(m_mutex);
    // A failing canned answer returns before the consumer is asked for codes, so nothing is
    // stored.
    if (Vexo::Failed(m_registerAnswer)) return m_registerAnswer;
  }
  // Registered: the host asks the consumer for its codes (outside the lock,
  // since the consumer may read its configuration meanwhile).
  Vexo::ListInPlace<uint32_t, 8> registrar;
  consumer->RegisterNotifications(&registrar);
  Consumer entry{VexoPtr<INotificationConsumer>(consumer), {}, {}};
  IList<uint32_t>::IListIterator* it = registrar.FromHead();
  // Codes are copied in list order; a duplicate stays in `registered` but appears only once in
  // `active`.
  for (; !it->IsEnd(); it->Next()) entry.registered.push_back(*it->Value());
  ReleaseListIterator(&it);
  entry.active.insert(entry.registered.begin(), entry.registered.end());
  std::lock_guard lock(m_mutex);
  // A consumer that registers again gets its entry replaced, so codes added earlier with Subscribe
  // are lost.
  if (Consumer* existing = Find(consumer)) {
    *existing = std::move(entry);
  } else {
    m_consumers.push_back(std::move(entry));
  }
  return VEXO_OK;
}

uint32_t NotificationService::UnregisterConsumer(INotificationConsumer* consumer) {
  Record("HostNotificationService::UnregisterConsumer", {}, consumer);
  // Declared before the lock so the consumer's reference is dropped after unlocking.
  Consumer released;
  std::lock_guard lock(m_mutex);
  for (auto it = m_consumers.begin(); it != m_consumers.end(); ++it) {
    if (it->consumer.get() == consumer) {
      released = std::move(*it);
      m_consumers.erase(it);
      return VEXO_OK;
    }
  }
  // The consumer was never registered or was already removed.
  return VEXO_E_NO_ENTRY;
}

HostNotification* NotificationService::MakeNotification(uint32_t code, uint32_t objectId, uint32_t third,
                                                        uint32_t fourth) {
  std::lock_guard lock(m_mutex);
  // While refusing, nothing is made or kept.
  if (m_refuseCreate) return nullptr;
  // The notification shares the service's log, so its own calls are recorded alongside the
  // service's.
  VexoPtr<NotificationObject> made = NotificationObject::Make(code, m_log, objectId, third, fourth);
  m_created.push_back(made);
  // m_created keeps one reference and the detached pointer carries a second for the caller.
  return VexoPtr<HostNotification>(made.get()).Detach();  // the caller's reference
}

HostNotification* NotificationService::Create(uint32_t code, uint32_t objectId, uint32_t third, uint32_t fourth) {
  Record("HostNotificationService::Create", {code, objectId, third, fourth});
  return MakeNotification(code, objectId, third, fourth);
}

HostNotification* NotificationService::CreateReport(uint32_t code, uint32_t objectId, uint32_t third, uint32_t fourth,
                                                    HostNotification* analysed) {
  // `analysed` is only recorded; the report is made the same way as by Create.
  Record("HostNotificationService::CreateReport", {code, objectId, third, fourth}, analysed);
  return MakeNotification(code, objectId, third, fourth);
}

uint32_t NotificationService::AcceptNotification(HostNotification* notification, bool* accepted) {
  Record("HostNotificationService::AcceptNotification", {}, notification);
  if (notification == nullptr || accepted == nullptr) return VEXO_E_INVALIDARG;
  std::lock_guard lock(m_mutex);
  *accepted = m_accepted;
  return m_acceptCode;
}

uint32_t NotificationService::Subscribe(uint32_t code, INotificationConsumer* consumer) {
  Record("HostNotificationService::Subscribe", {code}, consumer);
  std::lock_guard lock(m_mutex);
  Consumer* entry = Find(consumer);
  // Only a registered consumer can subscribe; the code joins `active` but not `registered`.
  if (entry == nullptr) return VEXO_E_NO_ENTRY;
  entry->active.insert(code);
  return VEXO_OK;
}

uint32_t NotificationService::Unsubscribe(uint32_t code, INotificationConsumer* consumer) {
  Record("HostNotificationService::Unsubscribe", {code}, consumer);
  std::lock_guard lock(m_mutex);
  Consumer* entry = Find(consumer);
  if (entry == nullptr) return VEXO_E_NO_ENTRY;
  entry->active.erase(code);
  return VEXO_OK;
}

uint32_t NotificationService::Send(HostNotification* notification, INotificationCallback* callback) {
  // The argument records 1 when a callback was given and 0 when not.
  Record("HostNotificationService::Send", {callback != nullptr ? 1 : 0}, notification);
  if (notification == nullptr) return VEXO_E_INVALIDARG;
  std::lock_guard lock(m_mutex);
  // The notification and the callback stay referenced until ReleaseAll, and the canned answer is
  // returned even though the send is stored.
  m_sent.push_back(SentNotification{VexoPtr<HostNotification>(notification), VexoPtr<INotificationCallback>(callback)});
  return m_sendAnswer;
}

}  // namespace Vexo::Host
