// The host's timers on the process clock. A timer armed for n milliseconds
// is due when the monotonic clock has moved n milliseconds past its arming;
// the host fires due timers when it moves the clock (AdvanceClock), one at a
// time in the order of their deadlines (equal deadlines in arming order),
// with the clock standing at each deadline while that timer's callback
// runs, on the thread that moves the clock. A timer fires once per arming.
//
// Calls are recorded as "HostTimerService::CreateTimer" (kind),
// "HostTimerService::DestroyTimer" (kind), "HostTimer::Arm" (kind,
// milliseconds), "HostTimer::Withdraw" (kind) and "HostTimer::Fire" (kind)
// for each expiry the host delivers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/host_timer_service.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Host {

class TimerService final : public Vexo::VexoObject<TimerService, HostTimerService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostTimerService>>;

  static VexoPtr<TimerService> Create(std::shared_ptr<CallLog> log);

  // CreateTimer answers null from now on (a host without timers).
  void SetRefuseCreate(bool refuse);

  // Moves the manual clock forward by `ms`, firing each timer that falls due
  // on the way at its deadline. `nextWake` (when given) names further
  // moments the clock stops at (the wake-up of a sleeping thread); `settle`
  // (when given) runs after each stop, so that what the stop set off is done
  // before the clock moves on.
  void AdvanceClock(Os::ManualClock& clock, uint64_t ms, const std::function<uint64_t()>& nextWake = {},
                    const std::function<void()>& settle = {});
  // Fires the timers that are due now on the installed clock.
  void FireDue();

  // Timers created and not destroyed, and those of them armed.
  size_t TimerCount() const;
  size_t ArmedCount() const;
  // The milliseconds left until the earliest armed timer of the kind is due,
  // or -1 when none is armed.
  int64_t RemainingMilliseconds(uint32_t kind) const;

  // Releases every timer's callback (a host going away).
  void ReleaseAll();

  IHostTimer* CreateTimer(uint32_t kind) override;
  uint32_t DestroyTimer(IHostTimer* timer) override;

 private:
  class Timer;
  friend class Timer;

  explicit TimerService(std::shared_ptr<CallLog> log);
  ~TimerService() override;

  void Record(const char* operation, std::vector<int64_t> arguments);
  // The armed timer with the earliest deadline not after `limit`, disarmed,
  // with its callback; null when none.
  VexoPtr<IVexoTimerEvent> TakeDue(uint64_t limit, uint32_t* kind);
  // The earliest armed deadline, or UINT64_MAX.
  uint64_t EarliestDeadline() const;

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::vector<VexoPtr<Timer>> m_timers;
  uint64_t m_armings = 0;  // orders timers of equal deadlines
  bool m_refuseCreate = false;
};

}  // namespace Vexo::Host
