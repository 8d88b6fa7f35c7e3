/*
 * Keeps each key twice: in an unordered_set for lookups and in a deque in arrival order. Insert
 * adds to both, and once the set exceeds the limit it erases the oldest trimCount keys from both,
 * so the two always hold the same keys.
 */
#include "controller/util/channels/bounded_key_set.h"

#include <algorithm>

namespace Vexo::Controller {

BoundedKeySet::BoundedKeySet(size_t limit, size_t trimCount) : m_limit(limit), m_trimCount(trimCount) {
  // One slot beyond the limit is reserved because the set briefly holds limit + 1 keys before
  // trimming.
  m_keys.reserve(limit + 1);
}

bool BoundedKeySet::Insert(uint64_t key) {
  // A duplicate returns here, before it can be queued twice or move in the arrival order.
  if (!m_keys.insert(key).second) {
    return false;
  }
  m_arrivalOrder.push_back(key);
  // With limit 2000 and trim 400, the 2001st new key removes the 400 oldest and leaves 1601. The
  // next trim comes 400 new keys later.
  if (m_keys.size() > m_limit) {
    const size_t trimmed = std::min(m_trimCount, m_arrivalOrder.size());
    for (size_t i = 0; i < trimmed; ++i) {
      m_keys.erase(m_arrivalOrder[i]);
    }
    m_arrivalOrder.erase(m_arrivalOrder.begin(), m_arrivalOrder.begin() + static_cast<std::ptrdiff_t>(trimmed));
  }
  return true;
}

void BoundedKeySet::Clear() {
  m_keys.clear();
  m_arrivalOrder.clear();
}

}  // namespace Vexo::Controller
