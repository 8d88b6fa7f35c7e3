#include "controller/log/operation_log.h"

#include "controller/operations/operation_info.h"
#include "controller/log/log_trace.h"

namespace Vexo::Controller {

int32_t LogOperation(COperationInfoBase* operation) {
  if (operation == nullptr) return 0;
  TraceLogNotBuilt("LogOperation: the operation writers");
  return 0;
}

}  // namespace Vexo::Controller
