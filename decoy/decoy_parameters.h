// The decoy plug-in's configuration: its object id, its eight parameters
// with their defaults, and the items of other components it writes.
#pragma once

#include <cstdint>

namespace Vexo::Decoy {

inline constexpr uint32_t kDecoyObjectId = 0x04033000;

inline constexpr uint32_t kItemProtectionOn = 0x04033001;          // bool, false
inline constexpr uint32_t kItemVerifyInterval = 0x04033002;        // u32 seconds, 600
inline constexpr uint32_t kItemRateWindow = 0x04033003;            // u32 seconds, 30
inline constexpr uint32_t kItemExcludedApplications = 0x04033004;  // text list, {"reset"}
inline constexpr uint32_t kItemKillOffenders = 0x04033005;         // bool, false
inline constexpr uint32_t kItemDecoyExtensions = 0x04033006;       // text list, computed
inline constexpr uint32_t kItemBlockLifetime = 0x04033007;         // u32 seconds, 600
inline constexpr uint32_t kItemDependentItemsOn = 0x04033008;      // bool, true

inline constexpr uint32_t kDefaultRateWindowSeconds = 30;

// Items of other components, written through the host's configuration store.
inline constexpr uint32_t kItemStartMarker = 0x0200A037;  // u32 1 at every start of protection
inline constexpr uint32_t kItemDependentA = 0x02002007;   // u32 1 or 0
inline constexpr uint32_t kItemDependentB = 0x0200200C;   // u32 1 or 0
inline constexpr uint32_t kItemDependentC = 0x02004016;   // bool

// The decoy notification the protection object consumes.
inline constexpr uint32_t kDecoyNotificationCode = 0x20003A;
// The address-unblock request and the plug-in's client id in it.
inline constexpr uint32_t kUnblockRequestCode = 0x200037;
inline constexpr uint32_t kDecoyClientId = 0x51544443;
// The kill report and the values it and the incident report carry.
inline constexpr uint32_t kKillReportCode = 0x100003;
inline constexpr uint32_t kKillReportAction = 5;
inline constexpr uint32_t kKillReportSampleType = 5;
inline constexpr uint32_t kDecoyReportSourceId = 3023;

}  // namespace Vexo::Decoy
