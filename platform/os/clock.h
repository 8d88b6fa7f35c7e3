// The process-wide clock. Every clock read, wait, sleep, time-out and timer of
// the system goes through it, so that tests can put a manual clock in place
// (manual_clock.h) and run a rule about minutes or days in milliseconds.
// The real clock is installed by default. Every call here may be made from
// any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace Vexo::Os {

// A time-out that never ends, as Windows spells it.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
// A deadline that is never reached.
inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// Windows file times count 100-ns units since 1601-01-01 UTC.
inline constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;
inline constexpr uint64_t kFileTimeUnitsPerMillisecond = 10'000;
inline constexpr uint64_t kSecondsFrom1601To1970 = 11'644'473'600;

// A borrowed reference to the condition a wait is for; valid for the call.
class WaitCondition {
 public:
  template <typename Ready>
  requires std::is_invocable_r_v<bool, Ready&> WaitCondition(Ready& ready)  // NOLINT: converts implicitly on purpose
      : m_object(&ready), m_call([](void* object) -> bool { return (*static_cast<Ready*>(object))(); }) {}
  bool operator()() const { return m_call(m_object); }

 private:
  void* m_object;
  bool (*m_call)(void*);
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary start; never goes back (GetTickCount64).
  virtual uint64_t MonotonicMilliseconds() = 0;

  // The wall-clock time as a file time (GetSystemTimeAsFileTime).
  virtual uint64_t SystemFileTime() = 0;

  // With `lock` (a lock on the mutex that guards what `ready` reads) held,
  // waits on `cv` until ready() is true or MonotonicMilliseconds() reaches
  // `deadline` (kNoDeadline: no end). Answers ready() as last tested under
  // the lock. The lock may be released and taken again during the call.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
                         WaitCondition ready) = 0;
};

// The installed clock. It must not be replaced while a thread uses it:
// tests install their clock before they start threads and stop them before
// they restore the real one.
Clock& CurrentClock();

// Installs `clock` (null: the real clock) and answers the one it replaces
// (null for the real clock).
Clock* InstallClock(Clock* clock);

uint64_t MonotonicMilliseconds();
uint64_t SystemFileTime();
// Seconds since 1970-01-01 UTC (negative before it), from SystemFileTime.
int64_t SystemUnixTime();

// Waits on `cv` (with `lock` held) until ready() or `timeout_ms` have passed
// on the installed clock; answers ready().
template <typename Ready>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t timeout_ms, Ready ready) {
  Clock& clock = CurrentClock();
  const uint64_t deadline = timeout_ms == kInfinite ? kNoDeadline : clock.MonotonicMilliseconds() + timeout_ms;
  return clock.WaitUntil(lock, cv, deadline, ready);
}

// Returns when `ms` have passed on the installed clock (Sleep).
void Sleep(uint32_t ms);

}  // namespace Vexo::Os
