// The host's timers: a plug-in creates a timer, arms it with a callback for
// a number of milliseconds, and later withdraws the callback and destroys
// the timer. A timer fires once per arming, on a host thread: the host
// holds a reference to the callback while it is armed and calls its OnTimer.
// Every wait of the stand-in follows the process clock (platform/os).
#pragma once

#include <cstdint>

#include "framework/vexo_ids.h"
#include "framework/vexo_interface.h"

// The callback of a host timer.
class IVexoTimerEvent : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kVexoTimerEvent;

  // The timer has expired; the argument is the host's and is ignored.
  virtual void OnTimer(uint32_t argument) = 0;

 protected:
  ~IVexoTimerEvent() = default;
};

// One timer of the host. It belongs to the host: the plug-in gives it back
// with HostTimerService::DestroyTimer, never with Release.
class IHostTimer : public IVexoInterface {
 public:
  // The kind the timer was created with.
  virtual uint32_t GetKind() = 0;
  // Arms the timer to call `callback` once after `milliseconds`; a timer
  // armed again forgets its earlier arming.
  virtual uint32_t Arm(uint32_t milliseconds, IVexoTimerEvent* callback) = 0;
  // Withdraws the callback (the timer no longer fires for it).
  virtual uint32_t Withdraw(IVexoTimerEvent* callback) = 0;

 protected:
  ~IHostTimer() = default;
};

class HostTimerService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{A98EB577-482D-F9CF-1023-069A7DA1DB2F}");

  // A new, unarmed timer of the kind (each caller names its own kinds), or
  // null.
  virtual IHostTimer* CreateTimer(uint32_t kind) = 0;
  // Disarms and frees the timer.
  virtual uint32_t DestroyTimer(IHostTimer* timer) = 0;

 protected:
  ~HostTimerService() = default;
};
