/*
 * Keeps, per record, a queue of attempt expiry times. The queue is loaded from and stored to a
 * byte buffer of little-endian u64 values. It is pruned from the front by time and capped by
 * dropping the oldest entries. Each access to the queue is made under the record's lock.
 */
#include "controller/core/records/attempt_windows.h"

#include <algorithm>
#include <new>

namespace Vexo::Controller {

void AttemptWindow::LoadAttempts(std::span<const uint8_t> storedTimes, int64_t now) {
  const size_t count = std::min<size_t>(storedTimes.size() / 8, m_cap);
  for (size_t index = 0; index < count; ++index) {
    uint64_t value = 0;
    // Bytes are read little-endian, high byte first. For example, bytes 80 51 01 00 00 00 00 00
    // give 0x015180 = 86400.
    for (int byte = 7; byte >= 0; --byte) value = value << 8 | storedTimes[index * 8 + byte];
    // StoreAttempts zero-fills unused slots, so the first zero ends the stored list.
    if (value == 0) break;
    if (static_cast<int64_t>(value) < now) continue;
    ExclusiveLock hold(m_lock);
    m_expiryTimes.push_back(value);
  }
}

void AttemptWindow::PruneAttempts(int64_t now) {
  ExclusiveLock hold(m_lock);
  while (!m_expiryTimes.empty() && static_cast<int64_t>(m_expiryTimes.front()) < now) m_expiryTimes.pop_front();
}

void AttemptWindow::AddAttempt(int64_t t) {
  PruneAttempts(t);
  ExclusiveLock hold(m_lock);
  try {
    m_expiryTimes.push_back(static_cast<uint64_t>(t + kAttemptLifetimeSeconds));
  } catch (const std::bad_alloc&) {
    // The window is left exactly as it was before the push.
    return;  // the attempt is not counted
  }
  while (m_expiryTimes.size() > m_cap) m_expiryTimes.pop_front();
}

uint32_t AttemptWindow::AddAttemptAndCount(int64_t now) {
  PruneAttempts(now);
  return CountAttempts();
}

uint32_t AttemptWindow::CountAttempts() {
  ExclusiveLock hold(m_lock);
  return static_cast<uint32_t>(m_expiryTimes.size());
}

void AttemptWindow::ClearAttempts() {
  ExclusiveLock hold(m_lock);
  m_expiryTimes.clear();
}

void AttemptWindow::StoreAttempts(std::span<uint8_t> storedTimes) {
  std::fill(storedTimes.begin(), storedTimes.end(), uint8_t{0});
  ExclusiveLock hold(m_lock);
  // A 100-byte buffer holds only 12 values; later entries are not written.
  const size_t count = std::min<size_t>({m_expiryTimes.size(), m_cap, storedTimes.size() / 8});
  for (size_t index = 0; index < count; ++index) {
    for (int byte = 0; byte < 8; ++byte) {
      // This writes the same byte order that LoadAttempts reads.
      storedTimes[index * 8 + byte] = static_cast<uint8_t>(m_expiryTimes[index] >> (8 * byte));
    }
  }
}

}  // namespace Vexo::Controller
