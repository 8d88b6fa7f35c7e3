/*
 * Locked accessors of the per-process flag map: each call holds the object's mutex for its whole
 * lookup or change.
 */
#include "controller/core/records/process_maps.h"

namespace Vexo::Controller {

bool ProcessMap::TestProcessFlags(uint64_t key, const uint32_t* mask) const {
  std::lock_guard hold(m_lock);
  const auto found = m_values.find(key);
  if (found == m_values.end()) return false;
  // With a value of 0x6, mask 0x4 passes and mask 0x5 fails, since every mask bit must be set.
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

double DiffTime(int64_t a, int64_t b) { return static_cast<double>(a - b); }

}  // namespace Vexo::Controller
