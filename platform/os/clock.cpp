/*
 * Routes every time query and wait through one replaceable Clock. The free functions read an
 * atomic pointer and fall back to a function-local RealClock built on std::chrono. InstallClock
 * swaps that pointer, and WaitFor, Sleep and the time readers then follow the new clock.
 */
#include "platform/os/clock.h"

#include <atomic>
#include <chrono>

namespace Vexo::Os {
namespace {

class RealClock final : public Clock {
 public:
  uint64_t MonotonicMilliseconds() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  uint64_t SystemFileTime() override {
    using FileTimeUnits = std::chrono::duration<int64_t, std::ratio<1, kFileTimeUnitsPerSecond>>;
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    const int64_t units = std::chrono::duration_cast<FileTimeUnits>(since1970).count();
    // The offset is 11,644,473,600 s times 10^7, so the Unix epoch comes out as
    // 116,444,736,000,000,000 units.
    return static_cast<uint64_t>(units) + kSecondsFrom1601To1970 * kFileTimeUnitsPerSecond;
  }

  // The monotonic milliseconds above are steady_clock's own, so a deadline
  // converts back to a steady_clock time point exactly.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
                 WaitCondition ready) override {
    // The no-deadline value is handled apart because it has no matching steady_clock time point.
    if (deadline == kNoDeadline) {
      cv.wait(lock, ready);
      return true;
    }
    const std::chrono::steady_clock::time_point end{std::chrono::milliseconds(static_cast<int64_t>(deadline))};
    return cv.wait_until(lock, end, ready);
  }
};

RealClock& TheRealClock() {
  static RealClock clock;
  return clock;
}

// The acquire load and acq_rel exchange make a clock installed on one thread fully visible to
// readers on others.
std::atomic<Clock*> g_installed{nullptr};  // null: the real clock

}  // namespace

Clock& CurrentClock() {
  Clock* clock = g_installed.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : TheRealClock();
}

Clock* InstallClock(Clock* clock) { return g_installed.exchange(clock, std::memory_order_acq_rel); }

uint64_t MonotonicMilliseconds() { return CurrentClock().MonotonicMilliseconds(); }

uint64_t SystemFileTime() { return CurrentClock().SystemFileTime(); }

int64_t SystemUnixTime() {
  // A file time of 116,444,736,000,000,000 gives 11,644,473,600 seconds, and subtracting the
  // offset yields 0.
  const uint64_t seconds = SystemFileTime() / kFileTimeUnitsPerSecond;
  return static_cast<int64_t>(seconds) - static_cast<int64_t>(kSecondsFrom1601To1970);
}

void Sleep(uint32_t ms) {
  std::mutex mutex;
  std::condition_variable wakeUp;  // nobody signals it: only the clock ends the wait
  std::unique_lock lock(mutex);
  // The predicate is never true, so the wait always runs to its deadline; kInfinite becomes
  // kNoDeadline and never returns.
  WaitFor(lock, wakeUp, ms, [] { return false; });
}

}  // namespace Vexo::Os
