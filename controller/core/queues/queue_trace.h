// Trace flags and messages of the named work queues, their pending-operations
// file and the antivirus lists (on the library's trace provider).
#pragma once

#include <cstdint>

#include "controller/core/shared/core_trace.h"

namespace Vexo::Controller {

inline constexpr uint32_t kCoreTraceQueues = 0x20;  // pushes, pacing, acts and drains of the work queues

enum QueueTraceMessage : uint32_t {
  kTraceQueuePush = 100,
  kTraceQueueWarning = 101,
  kTraceQueueLimit = 102,
  kTraceQueueProcess = 103,
  kTraceQueueDropped = 104,
  kTraceQueueFlush = 105,
  kTraceQueueSaved = 106,
  kTraceQueueRefused = 107,
  kTraceQueueAbandoned = 114,
  kTraceQueueStillRunning = 115,
  kTracePendingFileRead = 140,
  kTracePendingFileRefused = 141,
};

}  // namespace Vexo::Controller
