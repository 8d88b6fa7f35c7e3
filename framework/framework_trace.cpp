/*
 * Builds the single "vexo_framework" provider on first call, then returns it.
 */
#include "framework/framework_trace.h"

namespace Vexo {

const Os::TraceProvider& FrameworkTrace() {
  static const Os::TraceProvider provider("vexo_framework");
  return provider;
}

}  // namespace Vexo
