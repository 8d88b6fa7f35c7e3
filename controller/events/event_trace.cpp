/*
 * A function-local static builds the provider on first use and returns the same instance on every
 * later call.
 */
#include "controller/events/event_trace.h"

namespace Vexo::Controller {

const Os::TraceProvider& EventTrace() {
  static const Os::TraceProvider provider("controller_events");
  return provider;
}

}  // namespace Vexo::Controller
