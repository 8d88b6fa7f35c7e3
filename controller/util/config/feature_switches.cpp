#include "controller/util/config/feature_switches.h"

#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"

namespace Vexo::Controller {
namespace {

// The scope the switch-and-list settings are kept at.
constexpr int32_t kListScope = 4;

// Read into a value on the stack (GetItem): the store makes no result or
// value object per read, and every item state answers as through its query
// (a missing or failing item fails, no answer or another type reads false).
// The caller's pointer stays valid for the call: no reference is taken on
// the store, whose count every notification's thread would write.
bool ReadBool(IConfigurable* configuration, uint32_t item, bool unreadable) {
  bool value = false;
  if (Failed(GetConfigBoolValue(configuration, 0, item, &value))) {
    return unreadable;
  }
  return value;
}

// The u32 item, or nothing when it cannot be read.
bool ReadUInt(IConfigurable* configuration, uint32_t item, uint32_t* value) {
  return Succeeded(GetConfigUInt(configuration, 0, item, value));
}

}  // namespace

bool IsAnyMonitoringSwitchOn(IConfigurable* configuration) {
  return ReadBool(configuration, kItemAnalysisEnabled, true) ||
         ReadBool(configuration, kItemProtectionEnabled, false) ||
         ReadBool(configuration, kItemDataControlEnabled, false);
}

bool IsSwitchModeZero(IConfigurable* configuration) {
  if (!ReadBool(configuration, kItemModeSwitch, true)) {
    return false;
  }
  uint32_t mode = 0;
  return !ReadUInt(configuration, kItemMode, &mode) || mode == 0;
}

bool IsSwitchModeTwo(IConfigurable* configuration) {
  if (!ReadBool(configuration, kItemModeSwitch, true)) {
    return false;
  }
  uint32_t mode = 0;
  return ReadUInt(configuration, kItemMode, &mode) && mode == 2;
}

bool ReadEnabledList(uint32_t boolItem, uint32_t listItem, std::vector<std::u16string>* list) {
  CConfigMgrPLG* manager = ConfigManagerInstance();
  if (manager == nullptr || !manager->IsReady()) {
    return false;
  }
  bool enabled = false;
  if (!CConfigMgrPLG::IsCached(boolItem) || Failed(manager->GetCachedBool(boolItem, &enabled))) {
    enabled = false;
    if (Failed(GetConfigBool(manager->Store(), kListScope, boolItem, &enabled))) {
      enabled = false;
    }
  }
  if (!enabled) {
    return false;
  }
  if (list != nullptr && (!CConfigMgrPLG::IsCached(listItem) || Failed(manager->GetCachedStringList(listItem, list)))) {
    GetConfigStringList(manager->Store(), kListScope, listItem, list);
  }
  return true;
}

}  // namespace Vexo::Controller
