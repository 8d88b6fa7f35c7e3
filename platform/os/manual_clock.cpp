#include "platform/os/manual_clock.h"

#include <algorithm>

namespace Vexo::Os {
namespace {

// The manual clocks alive, told when a thread that waited on one ends. Never
// destroyed: threads may end during the process's exit.
struct ClockRegistry {
  std::mutex lock;
  std::vector<ManualClock*> clocks;
};

ClockRegistry& Registry() {
  static ClockRegistry* registry = new ClockRegistry();
  return *registry;
}

// One per thread that has waited on a manual clock; its destruction at the
// thread's end tells every manual clock.
struct ThreadEndNotice {
  ~ThreadEndNotice() {
    const std::thread::id self = std::this_thread::get_id();
    ClockRegistry& registry = Registry();
    std::lock_guard hold(registry.lock);
    for (ManualClock* clock : registry.clocks) clock->NoteThreadEnded(self);
  }
};

}  // namespace

ManualClock::ManualClock(uint64_t monotonic_ms, uint64_t file_time) : m_monotonic(monotonic_ms), m_fileTime(file_time) {
  ClockRegistry& registry = Registry();
  std::lock_guard hold(registry.lock);
  registry.clocks.push_back(this);
}

ManualClock::~ManualClock() {
  ClockRegistry& registry = Registry();
  std::lock_guard hold(registry.lock);
  registry.clocks.erase(std::find(registry.clocks.begin(), registry.clocks.end(), this));
}

uint64_t ManualClock::MonotonicMilliseconds() { return m_monotonic.load(); }

uint64_t ManualClock::SystemFileTime() { return m_fileTime.load(); }

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
                            WaitCondition ready) {
  thread_local ThreadEndNotice endNotice;
  (void)endNotice;
  AddWaiter(Waiter{&cv, std::this_thread::get_id(), deadline, lock.mutex(), &ready});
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
  const uint64_t now = m_monotonic.fetch_add(ms) + ms;
  m_fileTime.fetch_add(ms * kFileTimeUnitsPerMillisecond);
  m_mover = std::this_thread::get_id();
  m_woken.clear();
  for (const Waiter& waiter : m_waiters) {
    if (waiter.deadline <= now && std::find(m_woken.begin(), m_woken.end(), waiter.thread) == m_woken.end()) {
      m_woken.push_back(waiter.thread);
    }
    waiter.cv->notify_all();
  }
}

void ManualClock::SetSystemFileTime(uint64_t file_time) { m_fileTime.store(file_time); }

size_t ManualClock::WaiterCount() const {
  std::lock_guard guard(m_mutex);
  return m_waiters.size();
}

bool ManualClock::AwaitWaiters(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(m_mutex);
  return m_waitersChanged.wait_for(guard, limit, [&] { return m_waiters.size() >= count; });
}

bool ManualClock::AwaitWokenWaiting(std::chrono::milliseconds limit) {
  const std::thread::id caller = std::this_thread::get_id();
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock guard(m_mutex);
  while (!WokenAreWaiting(caller)) {
    if (std::chrono::steady_clock::now() >= end) {
      m_woken.clear();
      return false;
    }
    // Woken by every wait that begins or ends and by every thread's end; the
    // millisecond covers a condition that could not be tested.
    m_waitersChanged.wait_for(guard, std::chrono::milliseconds(1));
  }
  return true;
}

size_t ManualClock::WokenCount() const {
  std::lock_guard guard(m_mutex);
  return m_woken.size();
}

void ManualClock::NoteThreadEnded(std::thread::id thread) {
  std::lock_guard guard(m_mutex);
  const auto found = std::find(m_woken.begin(), m_woken.end(), thread);
  if (found == m_woken.end()) return;
  m_woken.erase(found);
  m_waitersChanged.notify_all();
}

bool ManualClock::WokenAreWaiting(std::thread::id caller) const {
  const uint64_t now = m_monotonic.load();
  for (const std::thread::id thread : m_woken) {
    if (thread == caller) continue;
    if (std::none_of(m_waiters.begin(), m_waiters.end(), [&](const Waiter& entry) { return entry.thread == thread; })) {
      return false;
    }
  }
  // Every wait in progress must stay so: a wait whose deadline has come or
  // whose condition is met (work handed to it) is about to end.
  for (const Waiter& waiter : m_waiters) {
    if (waiter.thread == caller) continue;
    if (waiter.deadline <= now) return false;
    // The entry stays listed while m_mutex is held, so its lock and
    // condition are alive. The waiter takes its lock before m_mutex: only
    // a try here, never a wait.
    if (!waiter.mutex->try_lock()) return false;
    const bool met = (*waiter.ready)();
    waiter.mutex->unlock();
    if (met) return false;
  }
  return true;
}

void ManualClock::AddWaiter(const Waiter& waiter) {
  std::lock_guard guard(m_mutex);
  m_waiters.push_back(waiter);
  m_waitersChanged.notify_all();
}

void ManualClock::RemoveWaiter(std::condition_variable* cv) {
  std::lock_guard guard(m_mutex);
  const std::thread::id self = std::this_thread::get_id();
  m_waiters.erase(std::find_if(m_waiters.begin(), m_waiters.end(),
                               [&](const Waiter& waiter) { return waiter.cv == cv && waiter.thread == self; }));
  // A thread that goes on running after the last move is one more to wait
  // for.
  if (self != m_mover && std::find(m_woken.begin(), m_woken.end(), self) == m_woken.end()) {
    m_woken.push_back(self);
  }
  m_waitsEnded.fetch_add(1);
  m_waitersChanged.notify_all();
}

ScopedManualClock::ScopedManualClock(uint64_t monotonic_ms, uint64_t file_time)
    : m_clock(monotonic_ms, file_time), m_previous(InstallClock(&m_clock)) {}

ScopedManualClock::~ScopedManualClock() { InstallClock(m_previous); }

}  // namespace Vexo::Os
