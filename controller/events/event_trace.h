// The trace provider of the behaviour-monitoring controller's events and its
// numbered messages.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Controller {

// The one provider of the event model, "controller_events".
const Os::TraceProvider& EventTrace();

// Flag bit of the diagnostic summary of each new event.
inline constexpr uint32_t kTraceFlagEvents = 0x1;
// Flag bit of the values an event's filters refuse and of its fill steps.
inline constexpr uint32_t kTraceFlagEventFill = 0x2;
// Flag bit of the calls that no installed service answers.
inline constexpr uint32_t kTraceFlagEventSeams = 0x4;
// Flag bit of the tokens and users of events.
inline constexpr uint32_t kTraceFlagEventUsers = 0x8;

enum EventTraceMessage : uint32_t {
  kTraceEventSummary = 1,
  kTraceNoEventServices = 2,
  kTraceFieldRefused = 3,
  kTraceUserTokenKept = 4,
  kTraceUserTokenClosed = 5,
  kTraceUserNameSource = 6,
  kTraceMalformedRecord = 7,
  kTraceSmbPortsSwapped = 8,
  kTraceOwnModuleExcluded = 9,
  kTraceEndProcessPath = 11,
  kTraceBehaviourCodes = 12,
  kTraceRemoteWriterFound = 13,
  kTraceFirewallCode = 14,
};

}  // namespace Vexo::Controller
