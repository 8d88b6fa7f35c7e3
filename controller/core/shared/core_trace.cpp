/*
 * Keeps one function-local trace provider for the library; registration enables it with the level
 * and flags read from the environment, and unregistration disables it. Caught exceptions are sent
 * as errors under the exports flag.
 */
#include "controller/core/shared/core_trace.h"

namespace Vexo::Controller {
namespace {

Os::TraceProvider& Provider() {
  static Os::TraceProvider provider("ol_controller");
  return provider;
}

}  // namespace

const Os::TraceProvider& CoreTrace() { return Provider(); }

void RegisterCoreTrace() {
  const Os::TraceSetting setting = Os::TraceSettingFromEnvironment();
  Provider().Enable(setting.level, setting.flags);
}

void UnregisterCoreTrace() { Provider().Disable(); }

void TraceCaughtException(const char* where, const char* what) {
  CoreTrace().Message(kCoreTraceExports, Os::kTraceLevelError, kCoreTraceExceptionCaught,
                      "{}: stopped an exception: {}", where, what);
}

}  // namespace Vexo::Controller
