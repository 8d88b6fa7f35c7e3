// Switches that decide from configuration items whether monitoring and its
// modes are on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IConfigurable;

namespace Vexo::Controller {

// Items read by the switches.
inline constexpr uint32_t kItemAnalysisEnabled = 0x0400902B;
inline constexpr uint32_t kItemProtectionEnabled = 0x01012011;
inline constexpr uint32_t kItemDataControlEnabled = 0x01012023;
inline constexpr uint32_t kItemModeSwitch = 0x01012055;
inline constexpr uint32_t kItemMode = 0x04026010;

// Each test reads the controller's configuration object (may be null) at
// scope 0, holding a reference of its own around every read.

// True when any of the bool items 0x0400902B (true when unreadable),
// 0x01012011 and 0x01012023 (false when unreadable) is true; the reads stop
// at the first true.
bool IsAnyMonitoringSwitchOn(IConfigurable* configuration);

// False when the bool item 0x01012055 (true when unreadable) is false;
// otherwise whether the u32 item 0x04026010 is 0 or unreadable.
bool IsSwitchModeZero(IConfigurable* configuration);

// False when the bool item 0x01012055 (true when unreadable) is false;
// otherwise whether the u32 item 0x04026010 can be read and is 2.
bool IsSwitchModeTwo(IConfigurable* configuration);

// A switch and its list, through the process's configuration manager: false
// when the manager is missing or not ready. The bool item comes from the
// manager's cache when it keeps the item, else from its store at scope 4 (a
// failed read counts as false). When it is false, the list is left as it is
// and the answer is false; when true, the list item is read the same way into
// `list` and the answer is true, whatever that read gave.
bool ReadEnabledList(uint32_t boolItem, uint32_t listItem, std::vector<std::u16string>* list);

}  // namespace Vexo::Controller
