/*
 * Gives the module's single trace provider, created on first call.
 */
#include "monitor/module_trace.h"

namespace Vexo::Monitor {

const Os::TraceProvider& Trace() {
  static const Os::TraceProvider provider("KVANModOL");
  return provider;
}

}  // namespace Vexo::Monitor
