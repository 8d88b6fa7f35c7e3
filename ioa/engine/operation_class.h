// Operation classes: the groups of operation types (event field 17) that rule
// values and evaluation branch on.
#pragma once

#include <cstdint>

namespace Vexo::Ioa {

// Classes that steer rule values and entity selection.
inline constexpr int32_t kClassNone = -1;  // type not listed: no rules
inline constexpr int32_t kClassCreateProcess = 0;
inline constexpr int32_t kClassFileCreateModify = 2;
inline constexpr int32_t kClassSessionLogin = 8;
inline constexpr int32_t kClassAmsi = 14;
inline constexpr int32_t kClassExploit = 15;
inline constexpr int32_t kClassScriptExploit = 17;
inline constexpr int32_t kClassWmiMonitor = 23;
inline constexpr int32_t kClassOpenProcess = 27;
inline constexpr int32_t kClassDpifMatch = 31;
inline constexpr int32_t kClassCommandBuffer = 34;
inline constexpr int32_t kClassEntityUpkeep = 999;  // no rules, entities only

// The class of an operation type; kClassNone for a type not listed.
int32_t GetOperationClass(uint32_t operationType);

}  // namespace Vexo::Ioa
