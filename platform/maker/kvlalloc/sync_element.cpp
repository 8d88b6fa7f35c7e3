#include "platform/maker/kvlalloc/sync_element.h"

#include <cassert>

// New shared holds wait while the element is held exclusively or while a
// writer or an upgrader waits (writer preference).
bool CSyncElement::SharedTakeAllowed() const {
  return !HeldExclusively() && m_waitingWriters == 0 && !m_upgradePending;
}

// A pending upgrader keeps its shared hold, so it goes before every queued
// writer.
bool CSyncElement::ExclusiveTakeAllowed() const { return !HeldExclusively() && SharedHolds() == 0; }

// Called under m_mutex after every change of the owner, the waiting writers
// or the pending upgrade: shared holds may bypass the mutex exactly when a
// new one would be allowed and no writer waits for the count to fall.
// The bit changes only here, under m_mutex, so a bit already as wanted
// needs no write of the state word.
void CSyncElement::UpdateSlowPath() {
  const bool slow = !SharedTakeAllowed();
  if (((m_state.load(std::memory_order_relaxed) & kSlowPath) != 0) == slow) return;
  if (slow) {
    m_state.fetch_or(kSlowPath);
  } else {
    m_state.fetch_and(~kSlowPath);
  }
}

// Called under m_mutex after every release: wakes whoever may now proceed.
void CSyncElement::WakeWaiters() {
  if ((m_upgradePending && SharedHolds() == 1) || (m_waitingWriters != 0 && ExclusiveTakeAllowed())) {
    m_writerGate.notify_all();
  }
  if (m_waitingReaders != 0 && SharedTakeAllowed()) {
    m_readerGate.notify_all();
  }
}

void CSyncElement::LockExclusive() {
  std::unique_lock lock(m_mutex);
  assert(m_owner != std::this_thread::get_id() && "exclusive holds are not recursive");
  ++m_waitingWriters;
  // From here on shared holds go through the mutex, so the count the wait
  // looks at only falls and every release wakes it.
  UpdateSlowPath();
  m_writerGate.wait(lock, [this] { return ExclusiveTakeAllowed(); });
  --m_waitingWriters;
  m_owner = std::this_thread::get_id();
  UpdateSlowPath();
}

void CSyncElement::UnlockExclusive() {
  std::lock_guard lock(m_mutex);
  assert(m_owner == std::this_thread::get_id());
  m_owner = std::thread::id();
  UpdateSlowPath();
  WakeWaiters();
}

// One atomic step: the count is raised whatever the bit says. With the bit
// set the raise is only tentative; the slow path decides under the mutex
// whether it stands.
void CSyncElement::LockShared() {
  if ((m_state.fetch_add(1, std::memory_order_acquire) & kSlowPath) == 0) return;
  LockSharedSlow();
}

// The caller's count is already in the state word. It stands when a shared
// take is allowed or the caller holds the element exclusively; otherwise it
// is taken back (a writer or an upgrader may be waiting for the count to
// fall: it is woken) and the caller waits at the reader gate.
void CSyncElement::LockSharedSlow() {
  std::unique_lock lock(m_mutex);
  if (m_owner == std::this_thread::get_id() || SharedTakeAllowed()) return;
  m_state.fetch_sub(1);
  WakeWaiters();
  ++m_waitingReaders;
  m_readerGate.wait(lock, [this] { return SharedTakeAllowed(); });
  --m_waitingReaders;
  m_state.fetch_add(1);
}

// One atomic step. A clear bit means nobody waits, so there is nobody to
// wake; with the bit set, waiters are woken under the mutex after the count
// fell (a waiter looks at the count under the mutex, so none misses it).
void CSyncElement::UnlockShared() {
  const uint32_t before = m_state.fetch_sub(1, std::memory_order_release);
  assert((before & ~kSlowPath) > 0);
  if ((before & kSlowPath) == 0) return;
  UnlockSharedSlow();
}

void CSyncElement::UnlockSharedSlow() {
  std::lock_guard lock(m_mutex);
  WakeWaiters();
}

bool CSyncElement::UpgradeToExclusive() {
  std::unique_lock lock(m_mutex);
  const std::thread::id self = std::this_thread::get_id();
  assert(m_owner != self && "a nested shared hold cannot be upgraded");
  assert(SharedHolds() > 0);
  if (!m_upgradePending) {
    // Keep our shared hold so that no writer can start, and wait for the
    // other readers to leave.
    m_upgradePending = true;
    UpdateSlowPath();
    m_writerGate.wait(lock, [this] { return SharedHolds() == 1; });
    m_upgradePending = false;
    m_state.fetch_sub(1);
    m_owner = self;
    UpdateSlowPath();
    return true;
  }
  // Another holder is upgrading and waits for our shared hold to go: give it
  // up and queue as a writer.
  m_state.fetch_sub(1);
  WakeWaiters();
  ++m_waitingWriters;
  UpdateSlowPath();
  m_writerGate.wait(lock, [this] { return ExclusiveTakeAllowed(); });
  --m_waitingWriters;
  m_owner = self;
  UpdateSlowPath();
  return false;
}

void CSyncElement::DowngradeToShared() {
  std::lock_guard lock(m_mutex);
  assert(m_owner == std::this_thread::get_id());
  m_owner = std::thread::id();
  m_state.fetch_add(1);
  UpdateSlowPath();
  WakeWaiters();
}

uint32_t CSyncElement::PendingWriters() const {
  std::lock_guard lock(m_mutex);
  return m_waitingWriters + (m_upgradePending ? 1 : 0);
}
