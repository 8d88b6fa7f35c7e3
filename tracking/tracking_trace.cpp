/*
 * Makes one trace provider on first call and shares it with every caller.
 */
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {

Os::TraceProvider& Trace() {
  static Os::TraceProvider provider("KVTracking");
  return provider;
}

}  // namespace Vexo::Tracking
