// The three exports of QVHSPlug and its load-time registration of the trace
// provider. Nothing the plug-in throws leaves an export.
#include <new>

#include "decoy/decoy_plugin.h"
#include "decoy/decoy_trace.h"
#include "platform/os/handles.h"

namespace {

// The library's entry point: the trace provider exists from load to unload.
struct TraceRegistration {
  TraceRegistration() {
    Vexo::Decoy::DecoyTrace().Message(Vexo::Decoy::kTraceGeneral, Vexo::Os::kTraceLevelInformation,
                                      Vexo::Decoy::kMsgPluginLoaded, "QVHSPlug loaded, trace control {}",
                                      Vexo::Decoy::kDecoyTraceControlGuid);
  }
};
const TraceRegistration g_traceRegistration;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t _0001_(uint32_t /*ignored*/, IVexoGuest** guest) {
  if (guest == nullptr) {
    return 0;
  }
  try {
    *guest = new Vexo::Decoy::QTDecoyPlugin();
    return 1;
  } catch (...) {
    *guest = nullptr;
    return 0;
  }
}

__attribute__((visibility("default"))) uint32_t _0002_(IVexoGuest* guest) {
  if (guest == nullptr) {
    return 0;
  }
  try {
    guest->Release();
  } catch (...) {
  }
  return 1;
}

__attribute__((visibility("default"))) uint32_t _0003_() { return Vexo::Os::GetLastError(); }

}  // extern "C"
