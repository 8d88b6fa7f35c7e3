// The monitoring module's trace provider and its flag bits by area. Message
// numbers are written where each message is sent, a range per file; one
// number names one message text (scripts/check_trace_numbers.sh checks it).
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Monitor {

inline constexpr uint32_t kTraceGuest = 0x1;  // guest and configuration
inline constexpr uint32_t kTraceDiagnosis = 0x2;
inline constexpr uint32_t kTraceScheduler = 0x4;
inline constexpr uint32_t kTraceEventLog = 0x8;

const Os::TraceProvider& Trace();

}  // namespace Vexo::Monitor
