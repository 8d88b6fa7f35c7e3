// The maker's reader/writer sync element: a lock taken exclusively by one
// thread or shared by many, with upgrade and downgrade.
//
// Contract:
// - Exclusive holds are not recursive. Shared holds are not recursive either,
//   with one exception: the thread that holds the element exclusively may take
//   it shared again, any number of times, without blocking. Each such nested
//   shared hold is released with UnlockShared as usual. If the exclusive hold
//   is released (or downgraded) first, the nested shared holds remain as
//   ordinary shared holds of that thread.
// - Writers are preferred: once a thread waits for an exclusive hold (or an
//   upgrade is pending), new shared takers wait behind it, so a stream of
//   readers cannot starve a writer. A reader that takes the element shared a
//   second time while a writer waits therefore deadlocks; do not do that.
// - UpgradeToExclusive turns the caller's shared hold into an exclusive hold
//   and always ends with the caller holding the element exclusively. When no
//   other upgrade is pending, the caller waits for the other shared holders
//   to leave, ahead of every queued writer, and no writer runs in between:
//   the upgrade is atomic and it answers true. When another shared holder is
//   already upgrading, the two would wait for each other forever, so the
//   later one gives way: it releases its shared hold and queues as an
//   ordinary writer. Another writer (at least the first upgrader) then runs
//   before it, and it answers false. After false the caller MUST look again
//   at everything it read under the shared hold.
// - DowngradeToShared turns the caller's exclusive hold into a shared hold
//   without letting a writer in between.
// - Every hold must be released by the thread that took it.
//
// While nobody holds the element exclusively, waits for it or upgrades,
// shared holds are taken and released by one atomic step on the state word;
// everything else goes through the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CSyncElement {
 public:
  CSyncElement() = default;
  CSyncElement(const CSyncElement&) = delete;
  CSyncElement& operator=(const CSyncElement&) = delete;

  void LockExclusive();
  void UnlockExclusive();

  // Does not block when the calling thread holds the element exclusively.
  void LockShared();
  void UnlockShared();

  // The caller holds the element shared (not under its own exclusive hold).
  // True: atomic upgrade. False: another writer may have run first; re-check.
  bool UpgradeToExclusive();

  // The caller holds the element exclusively.
  void DowngradeToShared();

  // Threads waiting for an exclusive hold, a pending upgrade included. For
  // diagnostics and tests: the answer may be stale as soon as it is given.
  uint32_t PendingWriters() const;

 private:
  // Set in the state word while the element is held exclusively, a writer
  // waits or an upgrade is pending: shared holds then go through the mutex.
  static constexpr uint32_t kSlowPath = 0x80000000u;

  bool HeldExclusively() const { return m_owner != std::thread::id(); }
  uint32_t SharedHolds() const { return m_state.load() & ~kSlowPath; }
  bool SharedTakeAllowed() const;
  bool ExclusiveTakeAllowed() const;
  void UpdateSlowPath();
  void WakeWaiters();
  void LockSharedSlow();
  void UnlockSharedSlow();

  mutable std::mutex m_mutex;
  std::condition_variable m_readerGate;  // shared takers wait here
  std::condition_variable m_writerGate;  // writers and the upgrader wait here
  // The number of shared holds (nested holds of the owner included) and
  // kSlowPath. A shared taker raises the count without the mutex in any
  // case; while kSlowPath is set that raise is tentative and is kept or taken
  // back under the mutex, so a waiter may see the count too high for a
  // moment, never too low, and is woken when it falls. A release lowers it
  // without the mutex and, with kSlowPath set, wakes waiters under it. The
  // rest of the state below is read and written under the mutex.
  std::atomic<uint32_t> m_state{0};
  std::thread::id m_owner;  // exclusive holder; empty when none
  uint32_t m_waitingWriters = 0;
  uint32_t m_waitingReaders = 0;  // shared takers waiting at the reader gate
  bool m_upgradePending = false;
};

// Holds the element shared for a scope; may upgrade and downgrade, and
// releases whichever hold it has at the end.
class SharedLock {
 public:
  explicit SharedLock(CSyncElement& element) : m_element(element) { m_element.LockShared(); }
  ~SharedLock() {
    if (m_exclusive) {
      m_element.UnlockExclusive();
    } else {
      m_element.UnlockShared();
    }
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  // As CSyncElement::UpgradeToExclusive: after false, re-check what was read.
  bool Upgrade() {
    const bool atomic = m_element.UpgradeToExclusive();
    m_exclusive = true;
    return atomic;
  }
  void Downgrade() {
    m_element.DowngradeToShared();
    m_exclusive = false;
  }

 private:
  CSyncElement& m_element;
  bool m_exclusive = false;
};

// Holds the element exclusively for a scope.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(CSyncElement& element) : m_element(element) { m_element.LockExclusive(); }
  ~ExclusiveLock() { m_element.UnlockExclusive(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  CSyncElement& m_element;
};
