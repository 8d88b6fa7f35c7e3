// Settings groups of other components: the main group follows the
// monitoring switch, the settings-group switch and the retention mode; the
// advanced group follows the advanced-monitoring switch. Each group is a
// fixed sequence of writes to the host's store, made through the module's
// configuration object, which calls these routines when its switches change.
#pragma once

#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"

namespace Vexo::Monitor {

// The module's configuration object as the settings groups use it: the
// host's store, its writers and the Windows version it read.
class ISettingsGroupTarget {
 public:
  // The host's store (counted copy; null once released).
  virtual VexoPtr<IConfigurable> Transport() const = 0;
  // Each wraps the value in a new value object and hands it to the store's
  // SetItem, tracing a failure; 0x80000104 once the store is released.
  virtual uint32_t SetConfigBoolItem(int32_t scope, uint32_t item, bool value) = 0;
  virtual uint32_t SetConfigUIntItem(int32_t scope, uint32_t item, uint32_t value) = 0;
  virtual uint32_t SetConfigTextItem(int32_t scope, uint32_t item, const std::u16string& value) = 0;
  virtual bool VistaOrLater() const = 0;
  virtual bool Windows8OrLater() const = 0;

 protected:
  ~ISettingsGroupTarget() = default;
};

// The main group's writes for the switch `on`, in order; the first write
// whose status is not 0 ends them and is answered, 0 when all succeed.
uint32_t PushDependentSettings(ISettingsGroupTarget& target, bool on);
// The advanced group's writes (scope -2), in order; the first negative
// status ends them and is answered, 0 when all succeed.
uint32_t SetAdvancedMonitoring(ISettingsGroupTarget& target, bool on);
// Copies bool item 0x0400902B (false when unreadable) to item 0x01012018;
// answers the write's status.
uint32_t CopySwitchItem(ISettingsGroupTarget& target);
// Whether any entry of the map item 0x04023002 is true.
bool AnyMapEntryTrue(const ISettingsGroupTarget& target);

}  // namespace Vexo::Monitor
