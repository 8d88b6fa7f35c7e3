// A Windows-style event whose time-outs follow the installed clock: with the
// manual clock, a wait with a 180-second time-out ends when the test advances
// the clock by 180 seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/os/clock.h"

namespace Vexo::Os {

enum class WaitResult { Signaled, Timeout };

class ClockEvent {
 public:
  // Manual: stays set until Reset; every waiter is released.
  // Auto: a released waiter resets it, so each Set releases one waiter.
  enum class ResetMode { Manual, Auto };

  explicit ClockEvent(ResetMode mode, bool initially_set = false);
  ClockEvent(const ClockEvent&) = delete;
  ClockEvent& operator=(const ClockEvent&) = delete;

  void Set();
  void Reset();

  // Waits until the event is set or `timeout_ms` (kInfinite: no end) have
  // passed on the installed clock; a time-out of 0 only tests the event.
  WaitResult Wait(uint32_t timeout_ms);

 private:
  const ResetMode m_mode;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set;
};

}  // namespace Vexo::Os
