/*
 * Implements ClockEvent with a mutex-guarded flag and one condition variable. Wait goes through
 * WaitFor, so time-outs follow the installed clock. An Auto event clears the flag under the same
 * lock that saw it set, so each Set is taken by one waiter.
 */
#include "platform/os/clock_event.h"

namespace Vexo::Os {

ClockEvent::ClockEvent(ResetMode mode, bool initially_set) : m_mode(mode), m_set(initially_set) {}

void ClockEvent::Set() {
  std::lock_guard lock(m_mutex);
  m_set = true;
  if (m_mode == ResetMode::Manual) {
    m_changed.notify_all();
  } else {
    m_changed.notify_one();
  }
}

void ClockEvent::Reset() {
  std::lock_guard lock(m_mutex);
  m_set = false;
}

WaitResult ClockEvent::Wait(uint32_t timeout_ms) {
  std::unique_lock lock(m_mutex);
  if (!WaitFor(lock, m_changed, timeout_ms, [this] { return m_set; })) {
    return WaitResult::Timeout;
  }
  if (m_mode == ResetMode::Auto) {
    m_set = false;
  }
  return WaitResult::Signaled;
}

}  // namespace Vexo::Os
