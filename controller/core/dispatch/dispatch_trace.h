// Trace flags and messages of the controller object and the notification
// dispatch (on the library's trace provider; the work queues' own are in
// queues/queue_trace.h).
#pragma once

#include <cstdint>

#include "controller/core/shared/core_trace.h"

namespace Vexo::Controller {

inline constexpr uint32_t kCoreTraceDispatch = 0x40;  // the dispatch map, handlers and the controller object

enum DispatchTraceMessage : uint32_t {
  kTraceDispatchBuilt = 111,
  kTraceControllerStep = 112,
  kTraceControllerStopBound = 113,
};

}  // namespace Vexo::Controller
