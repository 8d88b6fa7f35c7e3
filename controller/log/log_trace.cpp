/*
 * Returns the log writers' one trace provider, which is built on first use.
 */
#include "controller/log/log_trace.h"

namespace Vexo::Controller {

const Os::TraceProvider& LogTrace() {
  static const Os::TraceProvider provider("controller_log");
  return provider;
}

}  // namespace Vexo::Controller
