#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {

const Os::TraceProvider& OperationTrace() {
  static const Os::TraceProvider provider("controller_operations");
  return provider;
}

void TraceNotBuilt(const char* what) {
  OperationTrace().Message(kOperationTraceSeams, Os::kTraceLevelInformation, kOperationTraceNotBuilt,
                           "{}: not built yet, nothing done", what);
}

}  // namespace Vexo::Controller
