/*
 * Gives the controller utilities one trace provider, constructed on the first call.
 */
#include "controller/util/common/util_trace.h"

namespace Vexo::Controller {

const Os::TraceProvider& UtilTrace() {
  static const Os::TraceProvider provider("controller_util");
  return provider;
}

}  // namespace Vexo::Controller
