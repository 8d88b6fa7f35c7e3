// A clock that stands still until a test moves it. Waits on it end when ready
// or when Advance carries the clock to their deadline, whatever the real time.
//
// Advance notifies the condition variable of every registered wait without
// taking the waiter's mutex, so it can never deadlock against locks the code
// under test holds. The price is a small race: an advance that lands between
// a waiter's test of the time and its entry into the wait is seen only at the
// waiter's next re-check, at most kRecheckInterval of real time later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/os/clock.h"

namespace Vexo::Os {

class ManualClock final : public Clock {
 public:
  // 2024-01-01 00:00:00 UTC, and a monotonic count that is clearly not 0.
  static constexpr uint64_t kDefaultFileTime = (1'704'067'200 + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond;
  static constexpr uint64_t kDefaultMonotonic = 1'000'000;

  explicit ManualClock(uint64_t monotonic_ms = kDefaultMonotonic, uint64_t file_time = kDefaultFileTime);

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

 private:
  void AddWaiter(std::condition_variable* cv);
  void RemoveWaiter(std::condition_variable* cv);

  std::atomic<uint64_t> m_monotonic;
  std::atomic<uint64_t> m_fileTime;

  // Guards m_waiters. Waiters take it while holding their own mutex; whoever
  // holds it takes no other lock.
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_waitersChanged;
  std::vector<std::condition_variable*> m_waiters;  // one entry per wait in progress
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
