#include "ioa/engine/engine_trace.h"

namespace Vexo::Ioa {

const Os::TraceProvider& EngineTrace() {
  static const Os::TraceProvider provider("ioa_engine");
  return provider;
}

}  // namespace Vexo::Ioa
