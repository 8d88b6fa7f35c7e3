/*
 * Keeps what the decoy handling remembers between notifications. Rate records pair a decoy
 * deletion with a nearby creation by the same process in the same directory. A set holds the
 * processes being killed, and a short list holds the interceptions already reported. Each method
 * holds its object's lock for its whole body, so in Check the pairing walk and the append cannot
 * interleave with another thread.
 */
#include "decoy/notification_records.h"

#include <algorithm>

namespace Vexo::Decoy {

std::optional<std::u16string> RateRecords::Check(RateKind kind, uint64_t processId, const std::u16string& directory,
                                                 uint64_t timestamp, uint32_t tag, const std::u16string& path,
                                                 uint64_t windowMs) {
  std::lock_guard lock(m_lock);
  if (auto process = m_records.find(processId); process != m_records.end()) {
    if (auto lists = process->second.find(directory); lists != process->second.end()) {
      // The event is checked only against the opposite list.
      std::deque<Entry>& other = kind == RateKind::Deletion ? lists->second.creations : lists->second.deletions;
      while (!other.empty()) {
        const Entry& oldest = other.front();
        // Unsigned on purpose: an entry later than the event never pairs.
        const uint64_t elapsedMs = (timestamp - oldest.timestamp) / 10'000;
        if (elapsedMs <= windowMs) {
          // The pairing entry stays in its list, and the event itself is not recorded.
          return kind == RateKind::Deletion ? path : oldest.path;
        }
        other.pop_front();
      }
    }
  }
  // operator[] creates the process and directory entries on first use.
  Lists& lists = m_records[processId][directory];
  (kind == RateKind::Deletion ? lists.deletions : lists.creations).push_back(Entry{timestamp, tag, path});
  return std::nullopt;
}

void RateRecords::Clear() {
  std::lock_guard lock(m_lock);
  m_records.clear();
}

size_t RateRecords::Count(RateKind kind, uint64_t processId, const std::u16string& directory) const {
  std::lock_guard lock(m_lock);
  auto process = m_records.find(processId);
  if (process == m_records.end()) {
    return 0;
  }
  auto lists = process->second.find(directory);
  if (lists == process->second.end()) {
    return 0;
  }
  return kind == RateKind::Deletion ? lists->second.deletions.size() : lists->second.creations.size();
}

bool KillSet::Contains(uint64_t processId) const {
  std::lock_guard lock(m_lock);
  return m_ids.count(processId) != 0;
}

bool KillSet::Add(uint64_t processId) {
  std::lock_guard lock(m_lock);
  return m_ids.insert(processId).second;
}

void KillSet::Remove(uint64_t processId) {
  std::lock_guard lock(m_lock);
  m_ids.erase(processId);
}

void KillSet::Clear() {
  std::lock_guard lock(m_lock);
  m_ids.clear();
}

bool ReportedInterceptions::IsInterceptionReported(uint32_t id) const {
  // Id 0 stands for no interception: it is never found and never stored.
  if (id == 0) {
    return false;
  }
  std::lock_guard lock(m_lock);
  return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
}

void ReportedInterceptions::MarkInterceptionReported(uint32_t id) {
  if (id == 0) {
    return;
  }
  std::lock_guard lock(m_lock);
  // A repeated id moves to the back instead of appearing twice, so it becomes the newest.
  m_ids.erase(std::remove(m_ids.begin(), m_ids.end(), id), m_ids.end());
  m_ids.push_back(id);
  // Only the newest ten ids are kept, and the oldest are dropped first.
  while (m_ids.size() > kCapacity) {
    m_ids.pop_front();
  }
}

}  // namespace Vexo::Decoy
