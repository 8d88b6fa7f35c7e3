/*
 * Implements the per-process flag map and the bounded set of seen-text keys, each method holding
 * its object's own mutex for the whole lookup or change.
 */
#include "controller/core/process_maps.h"

#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {

bool ProcessMap::TestProcessFlags(uint64_t key, const uint32_t* mask) const {
  std::lock_guard hold(m_lock);
  const auto found = m_values.find(key);
  if (found == m_values.end()) return false;
  // Value 0b0110 passes mask 0b0100 but not 0b0101; a missing key fails even with a null mask.
  return mask == nullptr || *mask == 0 || (found->second & *mask) == *mask;
}

void ProcessMap::SetProcessMapValue(uint64_t key, uint32_t value) {
  std::lock_guard hold(m_lock);
  m_values[key] = value;
}

void ProcessMap::EraseProcessKey(uint64_t key) {
  std::lock_guard hold(m_lock);
  m_values.erase(key);
}

SeenTextSet::SeenTextSet() : m_keys(8) { m_keys.max_load_factor(1.0f); }

bool SeenTextSet::InsertSeenText(std::u16string_view text) {
  const uint64_t key = HashPathKey(text);
  std::lock_guard hold(m_lock);
  // A repeat does not move its key to the front, so a key's age counts from its first insert.
  if (!m_keys.insert(key).second) return false;
  m_order.push_front(key);
  // The 5,001st key trims up to 1,000 of the oldest from the back, leaving 4,001.
  if (m_keys.size() > kLimit) {
    for (size_t dropped = 0; dropped < kTrim && !m_order.empty(); ++dropped) {
      m_keys.erase(m_order.back());
      m_order.pop_back();
    }
  }
  return true;
}

size_t SeenTextSet::Size() const {
  std::lock_guard hold(m_lock);
  return m_keys.size();
}

double DiffTime(int64_t a, int64_t b) { return static_cast<double>(a - b); }

}  // namespace Vexo::Controller
