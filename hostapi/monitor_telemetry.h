// The monitoring module's telemetry interface: a caller restarts the
// telemetry-retention cycle (the retention target drops to 0 for ten
// seconds and is then evaluated again).
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"

class IModOLTelemetry : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = VexoIID{0x04026010, 0x04026011, 0x04026012, 0x04026013};

  // 0 (also when a restart is running already or retention is off);
  // 0x80000101 without configuration.
  virtual uint32_t StartRetention() = 0;

 protected:
  ~IModOLTelemetry() = default;
};
