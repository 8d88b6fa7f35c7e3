// IVexoServiceEvents: the host's life-cycle events, answered by the
// components' managers (as a second interface) and plug-in objects.
#pragma once

#include "framework/vexo_ids.h"
#include "framework/vexo_interface.h"

class IVexoServiceEvents : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kVexoServiceEvents;

  // The host service has finished initialising.
  virtual void OnServiceInitEnd() = 0;
  // The host service is about to stop.
  virtual void OnServicePreStop() = 0;

 protected:
  ~IVexoServiceEvents() = default;
};
