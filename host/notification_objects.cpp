/*
 * Implements the notification-object service: ObjectOfNotification hands a delivered notification
 * back as its own object, RegisterFieldList and RemoveFieldList keep one field list per code, and
 * Keep, ObjectOfEventId, AwaitReturned and Forget track notifications by event id. A kept entry
 * notes the reference count at keeping time and whether ObjectOfEventId asked for it, and
 * AwaitReturned polls both. m_mutex guards the field lists and the kept entries.
 */
#include "host/notification_objects.h"

#include <thread>

namespace Vexo::Host {

VexoPtr<NotificationObjects> NotificationObjects::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<NotificationObjects>::Adopt(new NotificationObjects(std::move(log)));
}

IVexoInterface* NotificationObjects::ObjectOfNotification(HostNotification* notification) {
  if (m_log->Recording()) {
    m_log->Record(HostCall{"NotificationObjectService::ObjectOfNotification", {}, {}, notification});
  }
  // The call is logged before this check, so refused and null requests still appear in the log.
  if (notification == nullptr || m_refuse.load()) return nullptr;
  // The caller gets its own reference, which it must release.
  notification->AddRef();
  return notification;
}

uint32_t NotificationObjects::RegisterFieldList(IEVMGRLibrarian*, uint32_t code, const IEVMGRLibrarian::Libri* fields,
                                                uint32_t count) {
  std::vector<Field> list;
  std::u16string names;
  // A null `fields` with a nonzero count registers an empty list.
  for (uint32_t i = 0; fields != nullptr && i < count; ++i) {
    // A null name is stored as empty and still takes its place in the joined names: "A", null, "B"
    // gives "A,,B".
    const std::u16string name = fields[i].name != nullptr ? fields[i].name : u"";
    if (i != 0) names += u',';
    names += name;
    list.emplace_back(name, fields[i].type);
  }
  m_log->Record(HostCall{"NotificationObjectService::RegisterFieldList", {code, count}, names, nullptr});
  std::lock_guard lock(m_mutex);
  // Registering a code again replaces its earlier list.
  m_fieldLists[code] = std::move(list);
  return VEXO_OK;
}

uint32_t NotificationObjects::RemoveFieldList(IEVMGRLibrarian*, uint32_t code) {
  m_log->Record(HostCall{"NotificationObjectService::RemoveFieldList", {code}, {}, nullptr});
  std::lock_guard lock(m_mutex);
  m_fieldLists.erase(code);
  return VEXO_OK;
}

IVexoInterface* NotificationObjects::ObjectOfEventId(uint64_t eventId) {
  m_log->Record(HostCall{"NotificationObjectService::ObjectOfEventId", {static_cast<int64_t>(eventId)}, {}, nullptr});
  if (m_refuse.load()) return nullptr;
  std::lock_guard lock(m_mutex);
  const auto found = m_kept.find(eventId);
  if (found == m_kept.end()) return nullptr;
  // AwaitReturned cannot return true until this flag is set.
  found->second.asked = true;
  HostNotification* notification = found->second.notification.get();
  notification->AddRef();
  return notification;
}

void NotificationObjects::Keep(uint64_t eventId, NotificationObject* notification) {
  if (notification == nullptr) return;
  Kept replaced{VexoPtr<NotificationObject>(notification), 0, false};
  // The count is read after the entry's own reference was taken, so the baseline includes the
  // service's reference.
  replaced.baseline = replaced.notification->RefCountForTesting();
  std::lock_guard lock(m_mutex);
  // The replaced entry ends up in `replaced`, which is destroyed after the lock_guard, so the old
  // notification is released outside the mutex.
  std::swap(m_kept[eventId], replaced);
}

bool NotificationObjects::AwaitReturned(uint64_t eventId, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      const auto found = m_kept.find(eventId);
      if (found == m_kept.end()) return false;
      // Example: baseline 2; ObjectOfEventId raises the count to 3; once the component releases
      // it, the count is 2 again and the wait succeeds.
      if (found->second.asked && found->second.notification->RefCountForTesting() <= found->second.baseline) {
        return true;
      }
    }
    // The deadline is checked after one look, so a zero limit still checks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

void NotificationObjects::Forget(uint64_t eventId) {
  // Declared before the lock so the released reference is dropped after unlocking.
  Kept released;
  std::lock_guard lock(m_mutex);
  const auto found = m_kept.find(eventId);
  if (found == m_kept.end()) return;
  released = std::move(found->second);
  m_kept.erase(found);
}

void NotificationObjects::ForgetAll() {
  // Swapped out under the lock and destroyed after it is released.
  std::map<uint64_t, Kept> released;
  std::lock_guard lock(m_mutex);
  released.swap(m_kept);
}

std::map<uint32_t, std::vector<NotificationObjects::Field>> NotificationObjects::FieldLists() const {
  std::lock_guard lock(m_mutex);
  return m_fieldLists;
}

}  // namespace Vexo::Host
