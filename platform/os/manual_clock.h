// A clock that stands still until a test moves it. Waits on it end when ready
// or when Advance carries the clock to their deadline, whatever the real time.
//
// Advance notifies the condition variable of every registered wait without
// taking the waiter's mutex, so it can never deadlock against locks the code
// under test holds. The price is a small race: an advance that lands between
// a waiter's test of the time and its entry into the wait is seen only at the
// waiter's next re-check, at most kRecheckInterval of real time later.
//
// A host that moves the clock can also wait until the threads whose waits a
// move ended have done what became due and wait again (AwaitWokenWaiting).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/clock.h"

namespace Vexo::Os {

class ManualClock final : public Clock {
 public:
  // 2024-01-01 00:00:00 UTC, and a monotonic count that is clearly not 0.
  static constexpr uint64_t kDefaultFileTime = (1'704'067'200 + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond;
  static constexpr uint64_t kDefaultMonotonic = 1'000'000;

  explicit ManualClock(uint64_t monotonic_ms = kDefaultMonotonic, uint64_t file_time = kDefaultFileTime);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint64_t MonotonicMilliseconds() override;
  uint64_t SystemFileTime() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
                 WaitCondition ready) override;

  // Moves both the monotonic and the wall-clock time forward and wakes every
  // waiter so that those whose deadline has passed return.
  void Advance(uint64_t ms);

  // Sets the wall-clock time only, as a user changing the date would; the
  // monotonic time and the waits are not affected.
  void SetSystemFileTime(uint64_t file_time);

  // How often a wait re-tests the time on its own (see above).
  static constexpr std::chrono::milliseconds kRecheckInterval{5};

  // Waits in progress on this clock.
  size_t WaiterCount() const;

  // Blocks until at least `count` waits are in progress on this clock, so
  // that a test advances the clock only after its waiters have taken their
  // deadlines. False when that did not happen within `limit` of real time (a
  // guard against a hanging test).
  bool AwaitWaiters(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Blocks until every thread the last move set running is waiting on this
  // clock again, or has ended, and no wait on this clock is about to end (its
  // deadline come or its condition met): what the move made due is done.
  // Those threads are the ones whose waits the move ended and every other
  // thread whose wait on this clock ended since (woken by one of them), but
  // not the thread that moved the clock nor the caller. A thread blocked on
  // anything but this clock counts as running. False when that did not
  // happen within `limit` of real time; the threads are then forgotten, so
  // that the next call waits only for those of a later move. Polls every
  // millisecond while a waiter's condition cannot be tested (its lock is
  // taken).
  bool AwaitWokenWaiting(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Threads the last move set running (tests).
  size_t WokenCount() const;
  // Waits on this clock that have ended so far: a host compares two counts
  // to see whether anything woke in between.
  uint64_t WaitsEnded() const { return m_waitsEnded.load(); }

  // A thread that waited on a manual clock has ended (called at its exit).
  void NoteThreadEnded(std::thread::id thread);

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::thread::id thread;
    uint64_t deadline;
    std::mutex* mutex;           // the waiter's lock, released while it waits
    const WaitCondition* ready;  // valid while the entry is listed
  };

  void AddWaiter(const Waiter& waiter);
  void RemoveWaiter(std::condition_variable* cv);
  // Whether every thread of m_woken but `caller` waits again as
  // AwaitWokenWaiting asks. Called with m_mutex held.
  bool WokenAreWaiting(std::thread::id caller) const;

  std::atomic<uint64_t> m_monotonic;
  std::atomic<uint64_t> m_fileTime;

  // Guards m_waiters. Waiters take it while holding their own mutex; whoever
  // holds it takes no other lock.
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_waitersChanged;
  std::vector<Waiter> m_waiters;         // one entry per wait in progress
  std::vector<std::thread::id> m_woken;  // threads the last move set running
  std::thread::id m_mover;               // the thread of the last move
  std::atomic<uint64_t> m_waitsEnded{0};
};

// Installs a manual clock for the life of the object and then puts back the
// clock that was installed before.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(uint64_t monotonic_ms = ManualClock::kDefaultMonotonic,
                             uint64_t file_time = ManualClock::kDefaultFileTime);
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  ManualClock& Manual() { return m_clock; }
  void Advance(uint64_t ms) { m_clock.Advance(ms); }
  void SetSystemFileTime(uint64_t file_time) { m_clock.SetSystemFileTime(file_time); }
  bool AwaitWaiters(size_t count) const { return m_clock.AwaitWaiters(count); }

 private:
  ManualClock m_clock;
  Clock* m_previous;
};

}  // namespace Vexo::Os
