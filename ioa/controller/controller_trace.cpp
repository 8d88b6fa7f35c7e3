/*
 * Writes one error-level trace message under the exports flag for each exception stopped at a
 * boundary.
 */
#include "ioa/controller/controller_trace.h"

namespace Vexo::IoaController {

void TraceCaughtException(const char* where, const char* what) {
  ControllerTrace().Message(kTraceFlagExports, Os::kTraceLevelError, kTraceExceptionCaught,
                            "{}: stopped an exception: {}", where, what);
}

}  // namespace Vexo::IoaController
