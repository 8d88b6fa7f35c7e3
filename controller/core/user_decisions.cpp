/*
 * Holds two lock-guarded stores for user-facing decisions. AnalysisDecisionCache is a fixed ring
 * of keyed decisions whose lifetime depends on the code: code 0 uses the allow lifetime and other
 * codes a separate one. When the ring is full it overwrites the oldest slot. AlertQuestionMap lets
 * callers waiting on the same path share one question: Join counts waiters, SetAlert attaches the
 * alert, and Leave drops the entry when the last waiter leaves. WakeAll marks the map stopping and
 * completes the callback of every open alert.
 */
#include "controller/core/user_decisions.h"

#include <vector>

#include "framework/notification_manager.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

bool AnalysisDecisionCache::Find(const DecisionKey& key, uint32_t& code, int32_t& subCode) const {
  const uint64_t now = Os::MonotonicMilliseconds();
  std::lock_guard hold(m_lock);
  bool hit = false;
  // Every used slot is scanned, and a later fresh match overwrites an earlier one. Age is now
  // minus stamp in monotonic milliseconds: a decision stored at 1000 and asked for at 1500 is 500
  // old.
  for (size_t i = 0; i < m_used; ++i) {
    const Entry& entry = m_entries[i];
    if (entry.key != key) continue;
    const uint64_t age = now - entry.stampMs;
    if (age < (entry.code == 0 ? kAllowDecisionLifeMs : kOtherDecisionLifeMs)) {
      code = entry.code;
      subCode = entry.subCode;
      hit = true;
    }
  }
  return hit;
}

void AnalysisDecisionCache::Store(const DecisionKey& key, uint32_t code, int32_t subCode) {
  const uint64_t now = Os::MonotonicMilliseconds();
  std::lock_guard hold(m_lock);
  bool matched = false;
  // An existing key is refreshed in place, in every slot that matches, without moving the write
  // index.
  for (size_t i = 0; i < m_used; ++i) {
    Entry& entry = m_entries[i];
    if (entry.key != key) continue;
    entry.stampMs = now;
    entry.code = code;
    entry.subCode = subCode;
    matched = true;
  }
  if (matched) return;
  // A new key goes at the write index, which wraps modulo kEntryCount; once m_used reaches
  // kEntryCount, each store replaces the oldest slot.
  m_entries[m_writeIndex] = Entry{key, now, code, subCode};
  m_writeIndex = (m_writeIndex + 1) % kEntryCount;
  if (m_used < kEntryCount) ++m_used;
}

size_t AnalysisDecisionCache::Used() const {
  std::lock_guard hold(m_lock);
  return m_used;
}

std::shared_ptr<AlertQuestion> AlertQuestionMap::Join(const std::u16string& path, bool& made) {
  std::lock_guard hold(m_lock);
  auto& slot = m_entries[path];
  // made is true only for the caller that created the question for this path.
  made = slot == nullptr;
  if (made) slot = std::make_shared<AlertQuestion>();
  ++slot->waiters;
  return slot;
}

void AlertQuestionMap::SetAlert(const std::u16string& path, std::shared_ptr<NotificationHandle> alert, bool owner) {
  std::lock_guard hold(m_lock);
  const auto found = m_entries.find(path);
  // A path nobody waits on any more gets no alert.
  if (found == m_entries.end()) return;
  found->second->alert = std::move(alert);
  found->second->owner = owner;
  // A stop that came while the alert was being made ends its wait too.
  if (m_stopping.load() && found->second->alert != nullptr && found->second->alert->callback != nullptr) {
    found->second->alert->callback->MarkDone();
  }
}

void AlertQuestionMap::Leave(const std::u16string& path) {
  std::shared_ptr<AlertQuestion> gone;
  {
    std::lock_guard hold(m_lock);
    const auto found = m_entries.find(path);
    if (found == m_entries.end()) return;
    // The entry stays until its waiter count reaches zero.
    if (--found->second->waiters != 0) return;
    gone = std::move(found->second);
    m_entries.erase(found);
  }
  // Given back outside the lock; an alert the entry does not own is kept by
  // whoever holds it (the reply of a non-blocking alert).
  if (gone != nullptr && !gone->owner) gone->alert = nullptr;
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
  std::vector<std::shared_ptr<AlertQuestion>> open;
  {
    std::lock_guard hold(m_lock);
    m_stopping.store(true);
    for (const auto& [path, question] : m_entries) open.push_back(question);
  }
  // Each alert is read under the lock, because SetAlert may replace it, and its callback is
  // completed outside the lock. An alert set after the copy is still completed by SetAlert,
  // through the stopping flag.
  for (const auto& question : open) {
    std::shared_ptr<NotificationHandle> alert;
    {
      std::lock_guard hold(m_lock);
      alert = question->alert;
    }
    if (alert != nullptr && alert->callback != nullptr) alert->callback->MarkDone();
  }
}

}  // namespace Vexo::Controller
