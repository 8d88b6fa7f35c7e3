#include "controller/log/log_trace.h"

namespace Vexo::Controller {

const Os::TraceProvider& LogTrace() {
  static const Os::TraceProvider provider("controller_log");
  return provider;
}

void TraceLogNotBuilt(const char* what) {
  LogTrace().Message(kLogTraceSeams, Os::kTraceLevelInformation, kLogTraceNotBuilt,
                     "{}: not built yet, nothing done", what);
}

}  // namespace Vexo::Controller
