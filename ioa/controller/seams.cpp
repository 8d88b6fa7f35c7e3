/*
 * Both overloads send one verbose message through the controller's trace, under the seams flag and
 * trace id kTraceSeam, formatting the object's name, narrow or UTF-16, with the operation.
 */
#include "ioa/controller/seams.h"

#include "ioa/controller/controller_trace.h"

namespace Vexo::IoaController {

void TraceSeam(std::string_view object, std::string_view operation) {
  ControllerTrace().Message(kTraceFlagSeams, Os::kTraceLevelVerbose, kTraceSeam, "{}: {} is not built yet", object,
                            operation);
}

void TraceSeam(std::u16string_view object, std::string_view operation) {
  ControllerTrace().Message(kTraceFlagSeams, Os::kTraceLevelVerbose, kTraceSeam, "{}: {} is not built yet", object,
                            operation);
}

}  // namespace Vexo::IoaController
