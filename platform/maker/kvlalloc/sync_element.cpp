#include "platform/maker/kvlalloc/sync_element.h"

#include <cassert>

// New shared holds wait while the element is held exclusively or while a
// writer or an upgrader waits (writer preference).
bool CSyncElement::SharedTakeAllowed() const {
  return !HeldExclusively() && m_waitingWriters == 0 && !m_upgradePending;
}

// A pending upgrader keeps its shared hold, so it goes before every queued
// writer.
bool CSyncElement::ExclusiveTakeAllowed() const {
  return !HeldExclusively() && m_sharedHolds == 0;
}

// Called under m_mutex after every release: wakes whoever may now proceed.
void CSyncElement::WakeWaiters() {
  if ((m_upgradePending && m_sharedHolds == 1) || (m_waitingWriters != 0 && ExclusiveTakeAllowed())) {
    m_writerGate.notify_all();
  }
  if (SharedTakeAllowed()) {
    m_readerGate.notify_all();
  }
}

void CSyncElement::LockExclusive() {
  std::unique_lock lock(m_mutex);
  assert(m_owner != std::this_thread::get_id() && "exclusive holds are not recursive");
  ++m_waitingWriters;
  m_writerGate.wait(lock, [this] { return ExclusiveTakeAllowed(); });
  --m_waitingWriters;
  m_owner = std::this_thread::get_id();
}

void CSyncElement::UnlockExclusive() {
  std::lock_guard lock(m_mutex);
  assert(m_owner == std::this_thread::get_id());
  m_owner = std::thread::id();
  WakeWaiters();
}

void CSyncElement::LockShared() {
  std::unique_lock lock(m_mutex);
  if (m_owner != std::this_thread::get_id()) {
    m_readerGate.wait(lock, [this] { return SharedTakeAllowed(); });
  }
  ++m_sharedHolds;
}

void CSyncElement::UnlockShared() {
  std::lock_guard lock(m_mutex);
  assert(m_sharedHolds > 0);
  --m_sharedHolds;
  WakeWaiters();
}

bool CSyncElement::UpgradeToExclusive() {
  std::unique_lock lock(m_mutex);
  const std::thread::id self = std::this_thread::get_id();
  assert(m_owner != self && "a nested shared hold cannot be upgraded");
  assert(m_sharedHolds > 0);
  if (!m_upgradePending) {
    // Keep our shared hold so that no writer can start, and wait for the
    // other readers to leave.
    m_upgradePending = true;
    m_writerGate.wait(lock, [this] { return m_sharedHolds == 1; });
    m_upgradePending = false;
    m_sharedHolds = 0;
    m_owner = self;
    return true;
  }
  // Another holder is upgrading and waits for our shared hold to go: give it
  // up and queue as a writer.
  --m_sharedHolds;
  WakeWaiters();
  ++m_waitingWriters;
  m_writerGate.wait(lock, [this] { return ExclusiveTakeAllowed(); });
  --m_waitingWriters;
  m_owner = self;
  return false;
}

void CSyncElement::DowngradeToShared() {
  std::lock_guard lock(m_mutex);
  assert(m_owner == std::this_thread::get_id());
  m_owner = std::thread::id();
  ++m_sharedHolds;
  WakeWaiters();
}

uint32_t CSyncElement::PendingWriters() const {
  std::lock_guard lock(m_mutex);
  return m_waitingWriters + (m_upgradePending ? 1 : 0);
}
