#include "controller/rules/rules_trace.h"

namespace Vexo::Controller {

// One provider, built on the first call and shared by every caller.
const Os::TraceProvider& RulesTrace() {
  static const Os::TraceProvider provider("controller_rules");
  return provider;
}

}  // namespace Vexo::Controller
