// Event times: Windows file times (100-ns units since 1601-01-01 UTC) turned
// into the event time the rule engine reads (ns since 1970-01-01 UTC, with
// millisecond resolution).
#pragma once

#include <cstdint>

namespace Vexo::IoaController {

// Whole seconds since 1970; 0 for a time before 1970.
inline int64_t FileTimeToUnixSeconds(uint64_t fileTime) {
  const int64_t seconds = static_cast<int64_t>(fileTime / 10'000'000) - 11'644'473'600;
  return seconds < 0 ? 0 : seconds;
}

// (whole seconds since 1970 * 1000 + the millisecond part) * 1,000,000.
inline uint64_t FileTimeToEventTime(uint64_t fileTime) {
  return (static_cast<uint64_t>(FileTimeToUnixSeconds(fileTime)) * 1000 + (fileTime / 10'000) % 1000) * 1'000'000;
}

}  // namespace Vexo::IoaController
