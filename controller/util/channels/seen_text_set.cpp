/*
 * Records text hashes in a set for duplicate checks and in a newest-first list for age, both under
 * m_lock. A new key that takes the set past kLimit drops the kTrim oldest keys from both.
 */
#include "controller/util/channels/seen_text_set.h"

#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {

SeenTextSet::SeenTextSet() : m_keys(8) { m_keys.max_load_factor(1.0f); }

bool SeenTextSet::InsertSeenText(std::u16string_view text) {
  const uint64_t key = HashPathKey(text);
  std::lock_guard hold(m_lock);
  if (!m_keys.insert(key).second) return false;
  m_order.push_front(key);
  // At 5001 keys the 1000 oldest go, leaving 4001.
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

}  // namespace Vexo::Controller
