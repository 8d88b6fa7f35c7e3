/*
 * Supplies the single operations trace provider, built on first use, and the verbose message
 * logged when no service answers a call.
 */
#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {

const Os::TraceProvider& OperationTrace() {
  static const Os::TraceProvider provider("controller_operations");
  return provider;
}

void TraceNoServiceInstalled(const char* what) {
  OperationTrace().Message(kOperationTraceSeams, Os::kTraceLevelVerbose, kOperationTraceNoService,
                           "{}: no service installed, neutral answer", what);
}

}  // namespace Vexo::Controller
