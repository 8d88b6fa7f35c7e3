/*
 * Keeps timed tags (CTags) and weighted counted-tag lists (CountedTagStore), each under its own
 * reader/writer lock. Reads take the shared lock and remove entries only when they find them
 * expired: HasTag upgrades the lock to erase one stale tag, and CountTags compacts a long list
 * after reading. CTags counts its never-expiring tags and tracks the latest finite expiry as tags
 * are set. Once DropIfExpired marks it dropped, Set refuses new tags.
 */
#include "ioa/engine/tags.h"

#include <algorithm>
#include <limits>

namespace Vexo::Ioa {

uint64_t ExpiryFromLifetime(uint32_t lifetimeSeconds, uint64_t eventTime) {
  // Both forever markers map to kNeverExpires without reading eventTime.
  if (lifetimeSeconds == kLifetimeForever || lifetimeSeconds == kLifetimeForeverAlso) return kNeverExpires;
  const uint64_t lifetime = uint64_t{lifetimeSeconds} * kUnitsPerSecond;
  // Saturates rather than wrapping: a wrapped expiry could read as "never".
  const uint64_t room = std::numeric_limits<uint64_t>::max() - eventTime;
  return lifetime > room ? std::numeric_limits<uint64_t>::max() : eventTime + lifetime;
}

// ---- CTags ------------------------------------------------------------------

bool CTags::Set(uint32_t tagId, uint64_t expiry, const OriginSet& origins, uint64_t* droppableAfter) {
  ExclusiveLock lock(m_sync);
  if (m_dropped) return false;
  auto [entry, added] = m_tags.try_emplace(tagId);
  // A replaced never-expiring tag leaves the count first, so the count stays equal to the stored
  // tags at kNeverExpires whatever the new expiry is.
  if (!added && entry->second.expiry == kNeverExpires) --m_neverExpiringTags;
  if (expiry == kNeverExpires) {
    ++m_neverExpiringTags;
  } else {
    // m_latestExpiry only grows: a later shorter expiry or an erase leaves it as it is, so it is
    // an upper bound.
    m_latestExpiry = std::max(m_latestExpiry, expiry);
  }
  entry->second.expiry = expiry;
  entry->second.origins = origins;
  // Computed under the same exclusive hold, so it matches the set just changed.
  if (droppableAfter != nullptr) *droppableAfter = DroppableAfterLocked();
  return true;
}

bool CTags::HasTag(uint32_t tagId, uint64_t now, OriginSet* out) {
  SharedLock lock(m_sync);
  auto found = m_tags.find(tagId);
  if (found == m_tags.end()) return false;
  if (!IsLiveAt(found->second.expiry, now)) {
    // When Upgrade succeeds, the lookup made under the shared hold is used as it is.
    if (!lock.Upgrade()) {
      // Another writer ran between the shared read and the exclusive hold
      // and may have refreshed or erased the tag: look again.
      found = m_tags.find(tagId);
      if (found == m_tags.end()) return false;
    }
    if (!IsLiveAt(found->second.expiry, now)) {
      m_tags.erase(found);
      return false;
    }
  }
  // `out` is added to, not cleared, so a caller can gather origins across several tags.
  if (out != nullptr) out->InsertAll(found->second.origins);
  return true;
}

bool CTags::IsExpiredLocked(uint64_t now) const {
  const uint64_t after = DroppableAfterLocked();
  // A result of 0 means never droppable. With `after` at 100, `now` at 100 is not expired and 101
  // is.
  return after != 0 && now > after;
}

bool CTags::IsExpired(uint64_t now) {
  SharedLock lock(m_sync);
  return IsExpiredLocked(now);
}

uint64_t CTags::DroppableAfter() {
  SharedLock lock(m_sync);
  return DroppableAfterLocked();
}

bool CTags::DropIfExpired(uint64_t now) {
  {
    SharedLock lock(m_sync);
    // A set that is live and not dropped returns false without taking the writer lock.
    if (!m_dropped && !IsExpiredLocked(now)) return false;
  }
  ExclusiveLock lock(m_sync);
  // Checked again under the exclusive hold because a Set may run between the two locks. Once set,
  // m_dropped stays true and every later call returns true.
  if (!m_dropped && IsExpiredLocked(now)) m_dropped = true;
  return m_dropped;
}

uint64_t CTags::LatestExpiry() {
  SharedLock lock(m_sync);
  return m_latestExpiry;
}

size_t CTags::TagCount() {
  SharedLock lock(m_sync);
  return m_tags.size();
}

// ---- counted tags --------------------------------------------------------------

void CountedTagStore::AddCountedTag(uint32_t id, uint32_t weight, uint64_t expiry, const OriginSet& origins) {
  ExclusiveLock lock(m_sync);
  // operator[] creates the list on the first add. Each add appends a new entry, even for the same
  // id, so the count is the sum of the live weights.
  m_counters[id].push_back(CountedEntry{weight, expiry, origins});
}

uint32_t CountedTagStore::CountTags(uint32_t id, uint64_t now, OriginSet* out) {
  uint32_t sum = 0;
  size_t length = 0;
  size_t expired = 0;
  {
    SharedLock lock(m_sync);
    const auto found = m_counters.find(id);
    if (found == m_counters.end()) return 0;
    length = found->second.size();
    for (const CountedEntry& entry : found->second) {
      if (!IsLiveAt(entry.expiry, now)) {
        ++expired;
        continue;
      }
      // Weights 2 and 3 with the first one expired give 3.
      sum += entry.weight;
      if (out != nullptr) out->InsertAll(entry.origins);
    }
  }
  // A busy counter is not rewritten on every read: only once its list has
  // grown long with many expired entries.
  if (length > kCompactLength && expired > kCompactExpired) {
    ExclusiveLock lock(m_sync);
    const auto found = m_counters.find(id);
    if (found != m_counters.end()) {
      std::erase_if(found->second, [now](const CountedEntry& entry) { return !IsLiveAt(entry.expiry, now); });
    }
  }
  return sum;
}

void CountedTagStore::ClearCountedTag(uint32_t id) {
  ExclusiveLock lock(m_sync);
  const auto found = m_counters.find(id);
  // The list is emptied but the id stays in the map; EntryCount and CountTags then give 0 either
  // way.
  if (found != m_counters.end()) found->second.clear();
}

size_t CountedTagStore::EntryCount(uint32_t id) {
  SharedLock lock(m_sync);
  const auto found = m_counters.find(id);
  // Counts stored entries, including expired ones not yet compacted.
  return found == m_counters.end() ? 0 : found->second.size();
}

}  // namespace Vexo::Ioa
