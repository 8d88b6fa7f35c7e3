// The trace provider of the controller utilities and its numbered messages.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Controller {

// The one provider of the controller utilities, "controller_util".
const Os::TraceProvider& UtilTrace();

// Flag bit of the filter-variable messages.
inline constexpr uint32_t kTraceFlagFilterVariables = 0x1;
// Flag bit of the log-line helpers (key sets, recent-text window).
inline constexpr uint32_t kTraceFlagLogLines = 0x2;
// Flag bit of the hooks into layers that are not present.
inline constexpr uint32_t kTraceFlagHooks = 0x4;
// Flag bit of the small shared tables (texts by process key).
inline constexpr uint32_t kTraceFlagSharedState = 0x10;
// Flag bit of file contents (hashing).
inline constexpr uint32_t kTraceFlagFiles = 0x20;

// Message numbers.
enum UtilTraceMessage : uint32_t {
  kTraceFilterVariableSent = 1,
  kTraceFilterChannelOpened = 2,
  kTraceFilterChannelWithoutService = 3,
  kTraceDeviceTypeFilterPublished = 4,
  kTraceDeviceTypeFilterCleared = 5,
  kTraceLineKeysNotStarted = 6,
  kTraceHookNotInstalled = 7,
  kTraceRememberedPathStored = 8,
  kTraceIdTextTaken = 20,
  kTraceUserTokenNotDuplicated = 21,
  kTraceProcessUserUnknown = 22,
  kTraceUserEntryZeroCount = 23,
  kTraceUserTokenNotClosed = 24,
  kTraceFileHashFallback = 30,
  kTraceProcessStateChanged = 31,
  kTraceFileHashReadFailed = 32,
};

}  // namespace Vexo::Controller
