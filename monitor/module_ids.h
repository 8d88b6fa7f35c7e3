// The monitoring module's configuration object, its items and the items of
// other components it reads and writes.
#pragma once

#include <cstdint>

#include "platform/maker/kvztlp/kvztlp.h"

namespace Vexo::Monitor {

inline constexpr uint32_t kModuleObjectId = 0x04026000;

// The module's own items.
inline constexpr uint32_t kItemMonitoringSwitch = 0x04026001;
inline constexpr uint32_t kItemReserved2 = 0x04026002;
inline constexpr uint32_t kItemReserved3 = 0x04026003;
inline constexpr uint32_t kItemSchedule = 0x04026004;
inline constexpr uint32_t kItemLastSystemEvent = 0x04026005;
inline constexpr uint32_t kItemAdvancedMonitoring = 0x04026006;
inline constexpr uint32_t kItemSettingsGroupMirror = 0x04026007;
inline constexpr uint32_t kItemRetentionValue = 0x04026008;
inline constexpr uint32_t kItemRetentionPeriod = 0x04026009;
inline constexpr uint32_t kItemSwitchOnValue = 0x0402600A;
inline constexpr uint32_t kItemRetentionMode = 0x04026010;

// Other components' items.
inline constexpr uint32_t kItemLastRetentionTime = 0x01012053;  // signed 64-bit ns since 1970
inline constexpr uint32_t kItemWatchedClear = 0x04001005;
inline constexpr uint32_t kItemWatchedSwitch = 0x0400902B;
inline constexpr uint32_t kItemClearedText = 0x01012001;
inline constexpr uint32_t kItemRetentionTarget = 0x04009084;
inline constexpr uint32_t kItemScheduleFlag = 0x0101203E;
inline constexpr uint32_t kItemSettingsGroupSwitch = 0x01012055;
inline constexpr uint32_t kItemSwitchOnTarget = 0x01012009;
inline constexpr uint32_t kItemOsMajor = 0x04009703;
inline constexpr uint32_t kItemOsMinor = 0x04009704;

// Record codes.
inline constexpr uint32_t kSystemEventRecordCode = 0x04026001;
inline constexpr uint32_t kModuleStateRecordCode = 0x04026002;

// Scopes of writes.
inline constexpr int32_t kScopeDefault = 0;
inline constexpr int32_t kScopeEvery = -2;

// Timer kinds.
inline constexpr uint32_t kScheduleTimerKind = 1;
inline constexpr uint32_t kRetentionTimerKind = 2;

// The memory tag of every allocation of the module.
inline constexpr uint32_t kMemoryTag = ZTLP_TAG('2', '3', '3', '2');

}  // namespace Vexo::Monitor
