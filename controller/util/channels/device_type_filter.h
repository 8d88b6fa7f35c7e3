// The device-type filter: while protection is on, the file filter's variable
// "DC_DEVICE_TYPE" lists the device types 1 to 9; when protection goes off,
// or the service stops, the variable is cleared. Each call acts only on a
// change of the published state.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// The protection switch (bool, scope 0).
inline constexpr uint32_t kProtectionItem = 0x01012011;

// Publishes the device types when they are not published yet and protection
// (read through the log object's configuration service) is on; an off or
// unreadable switch publishes nothing. The state counts as published after
// the sends, whatever their results.
void PublishDeviceTypeFilter();

// Clears the variable when it is published.
void ClearDeviceTypeFilter();

// Puts the state back to "not published" (the controller's initialiser).
void ResetDeviceTypeFilter();

}  // namespace Vexo::Controller
