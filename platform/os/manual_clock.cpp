#include "platform/os/manual_clock.h"

#include <algorithm>

namespace Vexo::Os {

ManualClock::ManualClock(uint64_t monotonic_ms, uint64_t file_time)
    : m_monotonic(monotonic_ms), m_fileTime(file_time) {}

uint64_t ManualClock::MonotonicMilliseconds() {
  return m_monotonic.load();
}

uint64_t ManualClock::SystemFileTime() {
  return m_fileTime.load();
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            uint64_t deadline, WaitCondition ready) {
  AddWaiter(&cv);
  bool result = false;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    if (m_monotonic.load() >= deadline) {
      break;
    }
    // Woken by the caller's own notifications and by Advance; the interval
    // only bounds the rare advance that slips in before the wait begins.
    cv.wait_for(lock, kRecheckInterval);
  }
  RemoveWaiter(&cv);
  return result;
}

void ManualClock::Advance(uint64_t ms) {
  std::lock_guard guard(m_mutex);
  m_monotonic.fetch_add(ms);
  m_fileTime.fetch_add(ms * kFileTimeUnitsPerMillisecond);
  for (std::condition_variable* cv : m_waiters) {
    cv->notify_all();
  }
}

void ManualClock::SetSystemFileTime(uint64_t file_time) {
  m_fileTime.store(file_time);
}

size_t ManualClock::WaiterCount() const {
  std::lock_guard guard(m_mutex);
  return m_waiters.size();
}

bool ManualClock::AwaitWaiters(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(m_mutex);
  return m_waitersChanged.wait_for(guard, limit, [&] { return m_waiters.size() >= count; });
}

void ManualClock::AddWaiter(std::condition_variable* cv) {
  std::lock_guard guard(m_mutex);
  m_waiters.push_back(cv);
  m_waitersChanged.notify_all();
}

void ManualClock::RemoveWaiter(std::condition_variable* cv) {
  std::lock_guard guard(m_mutex);
  m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), cv));
  m_waitersChanged.notify_all();
}

ScopedManualClock::ScopedManualClock(uint64_t monotonic_ms, uint64_t file_time)
    : m_clock(monotonic_ms, file_time), m_previous(InstallClock(&m_clock)) {}

ScopedManualClock::~ScopedManualClock() {
  InstallClock(m_previous);
}

}  // namespace Vexo::Os
