// A short-lived holder of the host's timer service, taken whenever a timer
// is created or cancelled. The host is also asked for its two companion
// interfaces of the timer service, which the module holds for the time of
// the call and does not use.
#pragma once

#include "framework/vexo_ptr.h"
#include "hostapi/host_timer_service.h"

namespace Vexo::Monitor {

class HostServiceSet {
 public:
  explicit HostServiceSet(IVexoInterface* host);

  HostTimerService* Timers() const { return m_timers.get(); }

 private:
  VexoPtr<IVexoInterface> m_first;
  VexoPtr<HostTimerService> m_timers;
  VexoPtr<IVexoInterface> m_third;
};

}  // namespace Vexo::Monitor
