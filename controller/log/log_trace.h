// The trace provider of the behaviour log writers and the log store.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Controller {

// The one provider of the log writers, "controller_log".
const Os::TraceProvider& LogTrace();

// Flag bits.
inline constexpr uint32_t kLogTraceLines = 0x1;  // lines sent, rejected or dropped
inline constexpr uint32_t kLogTraceStore = 0x2;  // quota, filter and stored lines

enum LogTraceMessage : uint32_t {
  kLogTraceNotBuilt = 1,
  kLogTraceLineSent = 2,
  kLogTraceLineRejected = 3,
  kLogTraceLineDropped = 4,
  kLogTraceNoSink = 5,
  kLogTraceOverquota = 6,
  kLogTraceDecorated = 7,
  kLogTraceNoLineKind = 8,
  kLogTraceSentEvents = 9,
  kLogTraceZeroTrust = 10,
  kLogTraceMergeFlush = 40,
  kLogTraceReportLine = 41,
};

}  // namespace Vexo::Controller
