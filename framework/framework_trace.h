// The framework's trace provider and its numbered messages.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo {

// The one provider of the framework, "vexo_framework".
const Os::TraceProvider& FrameworkTrace();

// Flag bit of the configuration manager and the typed configuration access.
inline constexpr uint32_t kTraceFlagConfig = 0x1;
// Flag bit of the notification manager and its reply callbacks.
inline constexpr uint32_t kTraceFlagNotification = 0x2;
// Flag bit of the seams towards the controller's layers.
inline constexpr uint32_t kTraceFlagSeams = 0x4;
// Flag bit of the libraries' life cycle (calls in flight at a stop).
inline constexpr uint32_t kTraceFlagLifecycle = 0x8;

// Message numbers.
enum FrameworkTraceMessage : uint32_t {
  kTraceConfigRefreshAgain = 100,
  kTraceConfigSubscribeFailed = 101,
  kTraceConfigRefreshed = 102,
  kTraceConfigItemChanged = 103,
  kTraceConfigBoolChanged = 104,
  kTraceConfigServiceInitEnd = 105,
  kTraceConfigFinalized = 106,
  kTraceConfigCallbackFailed = 107,
  kTraceConfigDerivedAnswer = 108,
  kTraceConfigDataControl = 109,

  kTraceNotifRegistration = 200,
  kTraceNotifNotStarted = 201,
  kTraceNotifConsumerRegistered = 202,
  kTraceNotifConsumerUnregistered = 203,
  kTraceNotifToggle = 204,
  kTraceNotifEarlyNotification = 205,
  kTraceNotifSendAnswer = 206,
  kTraceNotifReply = 207,
  kTraceNotifCallbackFailed = 208,

  kTraceSeamNotConnected = 300,

  kTraceInFlightStillWaiting = 400,
};

}  // namespace Vexo
