/*
 * Keeps three thread-shared stores, each behind its own mutex: a ring of recent user decisions
 * looked up by file key with an age limit, a map of open alert questions keyed by path and counted
 * by waiters, and a process-wide table of operations waiting for a non-blocking alert's reply,
 * keyed by id. Each question follows Join and then Leave. Each pending entry follows Add or
 * AddWithId, optionally KeepAlert, and then Take or TakeAll. Every path that can free a
 * notification handle frees it after its lock is dropped, because freeing detaches a reply
 * callback that may be running on another thread.
 */
#include "controller/core/analysis/user_decisions.h"

#include "controller/operations/operation_info.h"
#include "managers/notification_manager.h"

namespace Vexo::Controller {

bool UserDecisionCache::Find(const DecisionKey& key, uint64_t nowMs, uint32_t* code, uint32_t* extra) const {
  std::lock_guard hold(m_lock);
  bool hit = false;
  // The scan does not stop at the first match. With duplicate keys, the last fresh entry in array
  // order sets the outputs, and stale entries leave them untouched.
  for (size_t index = 0; index < m_count; ++index) {
    const Entry& entry = m_entries[index];
    if (entry.key != key) continue;
    // A stamp ahead of now (a clock set back) counts as fresh.
    const uint64_t age = nowMs >= entry.stampMs ? nowMs - entry.stampMs : 0;
    // An allow (code 0) lives 35 s and any other code 4 s. An allow stored 10 000 ms ago hits,
    // while a deny of the same age misses.
    if (age < (entry.code == 0 ? kAllowReuseMs : kOtherReuseMs)) {
      if (code != nullptr) *code = entry.code;
      if (extra != nullptr) *extra = entry.extra;
      hit = true;
    }
  }
  return hit;
}

void UserDecisionCache::Store(const DecisionKey& key, uint64_t nowMs, uint32_t code, uint32_t extra) {
  std::lock_guard hold(m_lock);
  bool matched = false;
  for (size_t index = 0; index < m_count; ++index) {
    Entry& entry = m_entries[index];
    if (entry.key != key) continue;
    entry.stampMs = nowMs;
    entry.code = code;
    entry.extra = extra;
    matched = true;
  }
  // Only a new key takes a slot. The write index wraps after 16, so the 17th distinct key
  // overwrites the oldest slot written while m_count stays at 16.
  if (matched) return;
  m_entries[m_writeIndex] = Entry{key, nowMs, code, extra};
  m_writeIndex = (m_writeIndex + 1) % kEntries;
  if (m_count < kEntries) ++m_count;
}

size_t UserDecisionCache::Count() const {
  std::lock_guard hold(m_lock);
  return m_count;
}

std::shared_ptr<AlertQuestion> AlertQuestionMap::Join(
    const std::u16string& path, const std::function<std::shared_ptr<NotificationHandle>()>& build) {
  std::lock_guard hold(m_lock);
  // operator[] creates an empty slot for a path not yet asked, so the first joiner builds the
  // alert and later joiners share that same entry.
  auto& slot = m_entries[path];
  if (slot == nullptr) {
    slot = std::make_shared<AlertQuestion>();
    slot->alert = build();
    // A stop that came before the question ends its wait at once too.
    if (m_stopping.load() && slot->alert != nullptr && slot->alert->callback != nullptr) {
      slot->alert->callback->MarkDone();
    }
  }
  // Each Join needs exactly one Leave on the same path, or the entry and its alert stay in the
  // map.
  ++slot->waiters;
  return slot;
}

void AlertQuestionMap::Leave(const std::u16string& path) {
  std::shared_ptr<AlertQuestion> gone;
  {
    std::lock_guard hold(m_lock);
    const auto found = m_entries.find(path);
    if (found == m_entries.end()) return;
    if (--found->second->waiters != 0) return;
    // The entry is moved out so that the last reference to its alert is dropped after the lock is
    // released.
    gone = std::move(found->second);
    m_entries.erase(found);
  }
  // The alert goes back outside the lock (its handle detaches its reply
  // callback, which may be answering on a host thread).
  gone.reset();
}

size_t AlertQuestionMap::Size() const {
  std::lock_guard hold(m_lock);
  return m_entries.size();
}

uint32_t AlertQuestionMap::Waiters(const std::u16string& path) const {
  std::lock_guard hold(m_lock);
  const auto found = m_entries.find(path);
  return found != m_entries.end() ? found->second->waiters : 0;
}

void AlertQuestionMap::WakeAll() {
  std::vector<std::shared_ptr<NotificationHandle>> open;
  {
    std::lock_guard hold(m_lock);
    // The flag is set under the lock. A Join that takes the lock afterwards sees the flag and
    // marks its new alert done itself, so no question slips between.
    m_stopping.store(true);
    for (const auto& [path, question] : m_entries) {
      if (question->alert != nullptr) open.push_back(question->alert);
    }
  }
  // MarkDone runs outside the lock. The copies in open keep each handle alive even if a Leave
  // erases its entry meanwhile.
  for (const auto& alert : open) {
    if (alert->callback != nullptr) alert->callback->MarkDone();
  }
}

uint64_t PendingAlertTable::Add(COperationInfoBase* operation) {
  operation->AddRef();
  std::vector<std::shared_ptr<NotificationHandle>> retired;
  std::lock_guard hold(m_lock);
  // Freed after the lock (declared before it): freeing detaches callbacks.
  retired.swap(m_retired);
  const uint64_t id = m_nextId++;
  m_entries[id] = Entry{operation, nullptr};
  return id;
}

void PendingAlertTable::AddWithId(uint64_t id, COperationInfoBase* operation) {
  operation->AddRef();
  Entry earlier;
  {
    std::lock_guard hold(m_lock);
    Entry& slot = m_entries[id];
    // The earlier entry is moved out so that its operation reference and its alert are both freed
    // after the lock.
    earlier = std::move(slot);
    slot = Entry{operation, nullptr};
    if (id >= m_nextId) m_nextId = id + 1;
  }
  if (earlier.operation != nullptr) earlier.operation->Release();
}

void PendingAlertTable::KeepAlert(uint64_t id, std::shared_ptr<NotificationHandle> alert) {
  std::lock_guard hold(m_lock);
  const auto found = m_entries.find(id);
  if (found != m_entries.end()) found->second.alert = std::move(alert);
}

COperationInfoBase* PendingAlertTable::Take(uint64_t id) {
  Entry taken;
  {
    std::lock_guard hold(m_lock);
    const auto found = m_entries.find(id);
    if (found == m_entries.end()) return nullptr;
    taken = std::move(found->second);
    m_entries.erase(found);
    // The alert is parked instead of freed, because Take is called from the reply that is still
    // running inside this alert's callback.
    if (taken.alert != nullptr) m_retired.push_back(std::move(taken.alert));
  }
  return taken.operation;
}

size_t PendingAlertTable::Count() const {
  std::lock_guard hold(m_lock);
  return m_entries.size();
}

std::vector<COperationInfoBase*> PendingAlertTable::TakeAll() {
  std::map<uint64_t, Entry> left;
  std::vector<std::shared_ptr<NotificationHandle>> retired;
  {
    std::lock_guard hold(m_lock);
    // The entries and the parked alerts leave the table under the lock and are freed when this
    // function returns. The caller then owns each operation's reference.
    left.swap(m_entries);
    retired.swap(m_retired);
  }
  std::vector<COperationInfoBase*> operations;
  for (auto& [id, entry] : left) operations.push_back(entry.operation);
  return operations;
}

PendingAlertTable& PendingAlerts() {
  // A function-local static is built thread-safely on first call and lives for the rest of the
  // process.
  static PendingAlertTable table;
  return table;
}

}  // namespace Vexo::Controller
