/*
 * Hands out the plug-in's single trace provider, built on the first call.
 */
#include "decoy/decoy_trace.h"

namespace Vexo::Decoy {

const Os::TraceProvider& DecoyTrace() {
  static const Os::TraceProvider provider("QVHSPlug");
  return provider;
}

}  // namespace Vexo::Decoy
