// The seven exports of KVXIOAPLG: plain C functions, the only names the
// library exports (see kvxioaplg.map). No exception leaves them: each is
// stopped here and answered with the export's documented failure.
#include <exception>
#include <new>
#include <type_traits>

#include "hostapi/ioa_controller_exports.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/library_lifecycle.h"

// Exported by name with the C calling convention: a DLL export on the
// Windows target, a visible symbol of the shared library here.
#if defined(_WIN32)
#define KVXIOAPLG_EXPORT extern "C" __declspec(dllexport)
#else
#define KVXIOAPLG_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace Vexo::IoaController;

// Runs an export's body; an exception is traced and answered with `failure`.
template <class Body>
uint32_t Guarded(const char* name, uint32_t failure, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc& error) {
    TraceCaughtException(name, error.what());
    return VEXO_E_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    TraceCaughtException(name, error.what());
  } catch (...) {
    TraceCaughtException(name, "unknown exception");
  }
  return failure;
}

}  // namespace

KVXIOAPLG_EXPORT void CtrlConfigChanged() {}

KVXIOAPLG_EXPORT uint32_t CtrlFinalize() {
  Guarded("CtrlFinalize", VEXO_OK, [] { return FinalizeLibrary(); });
  return VEXO_OK;
}

KVXIOAPLG_EXPORT uint32_t CtrlInitialize(IVexoInterface* host, IConfigurable* store) {
  try {
    return InitializeLibrary(host, store);
  } catch (const std::exception& error) {
    TraceCaughtException("CtrlInitialize", error.what());
  } catch (...) {
    TraceCaughtException("CtrlInitialize", "unknown exception");
  }
  // Stopped half way: undo what was made, as a failed initialisation does.
  CtrlFinalize();
  return VEXO_E_BUFFER_TOO_SMALL;
}

KVXIOAPLG_EXPORT void CtrlOnServiceInitEnd() {
  Guarded("CtrlOnServiceInitEnd", VEXO_OK, [] {
    OnServiceInitEnd();
    return VEXO_OK;
  });
}

KVXIOAPLG_EXPORT void CtrlOnServicePreStop() {
  Guarded("CtrlOnServicePreStop", VEXO_OK, [] {
    OnServicePreStop();
    return VEXO_OK;
  });
}

KVXIOAPLG_EXPORT uint32_t CtrlProcessNotification(HostNotification* notification) {
  return Guarded("CtrlProcessNotification", VEXO_E_FAIL, [&] { return ProcessNotification(notification); });
}

KVXIOAPLG_EXPORT uint32_t CtrlUpdateSigFile(uint32_t kind, const void* data) {
  Guarded("CtrlUpdateSigFile", VEXO_OK, [&] { return UpdateSignatures(kind, data); });
  return VEXO_OK;
}

// The exports have the signatures the host binds.
static_assert(std::is_same_v<decltype(CtrlConfigChanged), CtrlConfigChangedFunction>);
static_assert(std::is_same_v<decltype(CtrlFinalize), CtrlFinalizeFunction>);
static_assert(std::is_same_v<decltype(CtrlInitialize), CtrlInitializeFunction>);
static_assert(std::is_same_v<decltype(CtrlOnServiceInitEnd), CtrlOnServiceInitEndFunction>);
static_assert(std::is_same_v<decltype(CtrlOnServicePreStop), CtrlOnServicePreStopFunction>);
static_assert(std::is_same_v<decltype(CtrlProcessNotification), CtrlProcessNotificationFunction>);
static_assert(std::is_same_v<decltype(CtrlUpdateSigFile), CtrlUpdateSigFileFunction>);
