/*
 * Creates the engine's single trace provider on the first call and reuses it afterwards.
 */
#include "ioa/engine/engine_trace.h"

namespace Vexo::Ioa {

Os::TraceProvider& EngineTrace() {
  static Os::TraceProvider provider("ioa_engine");
  return provider;
}

}  // namespace Vexo::Ioa
