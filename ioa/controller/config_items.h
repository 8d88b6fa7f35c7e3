// The configuration items the IOA controller reads, writes and watches.
#pragma once

#include <cstdint>

namespace Vexo::IoaController {

inline constexpr uint32_t kItemIoaEnabled = 0x01016002;             // bool: IOA switched on
inline constexpr uint32_t kItemAccountId = 0x01012001;              // text: the configured account id
inline constexpr uint32_t kItemRulesSwitchedOff = 0x01016007;       // list of texts: rule ids switched off
inline constexpr uint32_t kItemRuleSwitchR15 = 0x04009079;          // bool: rule switch below 03.20.00.0000
inline constexpr uint32_t kItemNoDeleteExtensions = 0x0101600C;     // list of texts
inline constexpr uint32_t kItemFileRuleExclusions = 0x0101600D;     // text (XML)
inline constexpr uint32_t kItemRuleSwitchR16 = 0x0101600A;          // bool: rule switch from 03.20.00.0000, mode bit 1
inline constexpr uint32_t kItemForwardMode = 0x0101600B;            // bool: mode bit 0
inline constexpr uint32_t kItemAgentVersion = 0x01012019;           // text, such as "03.20.00.0000"
inline constexpr uint32_t kItemRuleStreamVersion = 0x01016009;      // text: version of the loaded rule stream
inline constexpr uint32_t kItemInjectorConfiguration = 0x01016100;  // injector configuration text
inline constexpr uint32_t kItemIoaEnabledMirror = 0x0308C001;       // bool of another component
inline constexpr uint32_t kItemRuleSwitchMirror = 0x02002004;       // u32 of another component

// Writes to other components' items name every layer.
inline constexpr int32_t kScopeAllLayers = -2;

}  // namespace Vexo::IoaController
