/*
 * Implements the bounded id maps and their two process-wide instances. Put keeps m_values and
 * m_order in step under the exclusive lock. A known id moves to the back of the order and a new
 * one is appended. Past Limit, the front quarter leaves both. Get, Contains and Size read under
 * the shared lock. The accessors answer null before CreateIdMaps and after DestroyIdMaps.
 */
#include "controller/util/common/id_maps.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

namespace Vexo::Controller {
namespace {

std::atomic<IdEntryMap*> g_entryMap{nullptr};
std::atomic<IdValueMap*> g_valueMap{nullptr};

}  // namespace

template <class Value, size_t Limit>
void BoundedIdMap<Value, Limit>::Put(uint64_t id, const Value& value) {
  m_lock.LockExclusive();
  try {
    // Whatever can run out of memory comes before the first change, or is
    // undone: an id and its place among the puts always go together.
    const auto entry = m_values.find(id);
    if (entry != m_values.end()) {
      // The copy is made before anything changes, so a copy that runs out of memory leaves the map
      // untouched.
      Value copy(value);
      const auto place = std::find(m_order.begin(), m_order.end(), id);
      const bool placed = place != m_order.end();
      // The position is kept as an index because push_back on a deque invalidates iterators.
      // Erasing only after the push means a failed push leaves the order as it was.
      const ptrdiff_t index = place - m_order.begin();
      m_order.push_back(id);
      if (placed) m_order.erase(m_order.begin() + index);
      entry->second = std::move(copy);
    } else {
      const auto inserted = m_values.try_emplace(id, value).first;
      try {
        m_order.push_back(id);
      } catch (const std::bad_alloc&) {
        // Removes the value again so no id sits in m_values without a place in m_order.
        m_values.erase(inserted);
        throw;
      }
    }
    if (m_values.size() > Limit) {
      // A quarter of the order rounded down: with Limit 200, 201 ids remove 50, leaving 151.
      const size_t removed = m_order.size() / 4;
      for (size_t i = 0; i < removed; ++i) m_values.erase(m_order[i]);
      m_order.erase(m_order.begin(), m_order.begin() + static_cast<ptrdiff_t>(removed));
    }
  } catch (const std::bad_alloc&) {
    // The put did not happen; the lock is released below.
  }
  m_lock.UnlockExclusive();
}

template <class Value, size_t Limit>
uint32_t BoundedIdMap<Value, Limit>::Get(uint64_t id, Value& out) const {
  m_lock.LockShared();
  const auto entry = m_values.find(id);
  const bool found = entry != m_values.end();
  if (found) out = entry->second;
  m_lock.UnlockShared();
  return found ? 0 : kIdMapAbsent;
}

template <class Value, size_t Limit>
bool BoundedIdMap<Value, Limit>::Contains(uint64_t id) const {
  m_lock.LockShared();
  const bool found = m_values.count(id) != 0;
  m_lock.UnlockShared();
  return found;
}

template <class Value, size_t Limit>
size_t BoundedIdMap<Value, Limit>::Size() const {
  m_lock.LockShared();
  const size_t size = m_values.size();
  m_lock.UnlockShared();
  return size;
}

// Explicit instantiations make the member definitions above available to code that includes only
// the header.
template class BoundedIdMap<LogonEntry, 200>;
template class BoundedIdMap<FileFingerprint, 2000>;

IdEntryMap* TheIdEntryMap() { return g_entryMap.load(); }
IdValueMap* TheIdValueMap() { return g_valueMap.load(); }

void CreateIdMaps() {
  // A second call deletes the previous pair before making new ones.
  DestroyIdMaps();
  g_entryMap.store(new IdEntryMap());
  g_valueMap.store(new IdValueMap());
}

void DestroyIdMaps() {
  delete g_entryMap.exchange(nullptr);
  delete g_valueMap.exchange(nullptr);
}

}  // namespace Vexo::Controller
