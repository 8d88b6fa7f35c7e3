// The fill and act functions that other layers build, and the other steps
// of an operation's handling that they own. Each does nothing, says so in a
// trace and answers "nothing to do"; the layer that builds one moves it out
// of this file.
#include "controller/operations/kind_functions.h"

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {

}  // namespace Vexo::Controller
