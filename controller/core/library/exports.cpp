// The fourteen exports of KVXOLCtrl: plain C functions, the only names the
// library exports (see kvxolctrl.map). No exception leaves them: each is
// stopped here and answered with the export's failure value.
#include <exception>
#include <new>

#include "controller/core/shared/core_trace.h"
#include "controller/core/library/library_lifecycle.h"
#include "framework/vexo_result.h"
#include "hostapi/ol_controller_exports.h"

#if defined(_WIN32)
// Each export gets C linkage and is made visible: dllexport on Windows, default visibility
// elsewhere.
#define KVXOLCTRL_EXPORT extern "C" __declspec(dllexport)
#else
#define KVXOLCTRL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace Vexo::Controller;

// Runs an export's body; an exception is traced and answered with `failure`.
template <class Result, class Body>
Result Guarded(const char* name, Result failure, Body body) {
  // The body's own result comes straight back; only a thrown exception reaches the trace and the
  // failure value.
  try {
    return body();
  } catch (const std::exception& error) {
    // what() gives the exception's text to the trace; anything not derived from std::exception is
    // traced as "unknown exception".
    TraceCaughtException(name, error.what());
  } catch (...) {
    TraceCaughtException(name, "unknown exception");
  }
  return failure;
}

// Void bodies are wrapped in a lambda that returns 0, with 0 as the failure value that is thrown
// away.
template <class Body>
void GuardedVoid(const char* name, Body body) {
  Guarded(name, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace

KVXOLCTRL_EXPORT bool OLCtrlAnalyzedIC(const char16_t* path) {
  return Guarded("OLCtrlAnalyzedIC", false, [&] { return AnalyzedIC(path); });
}

KVXOLCTRL_EXPORT void OLCtrlDecorateEvent(HostNotification* notification, const char16_t* first, const char16_t* second,
                                          bool flag) {
  GuardedVoid("OLCtrlDecorateEvent", [&] { DecorateEvent(notification, first, second, flag); });
}

KVXOLCTRL_EXPORT int32_t OLCtrlGetDecanonicalizedPath(const char16_t* path, const char16_t* second, char16_t* buffer,
                                                      uint32_t* size) {
  return Guarded("OLCtrlGetDecanonicalizedPath", static_cast<int32_t>(VEXO_E_FAIL),
                 [&] { return GetDecanonicalizedPath(path, second, buffer, size); });
}

KVXOLCTRL_EXPORT const char16_t* OLCtrlGetLockPlusCfgString() {
  // On an exception the answer is a string literal, which lives for the whole program, so the
  // caller's pointer never dangles.
  return Guarded("OLCtrlGetLockPlusCfgString", u"", [] { return GetLockPlusConfigString(); });
}

KVXOLCTRL_EXPORT void OLCtrlGetOperationIdsFromUID(uint32_t uidLow, uint32_t uidHigh, uint32_t* first, uint16_t* second,
                                                   uint32_t* third) {
  GuardedVoid("OLCtrlGetOperationIdsFromUID", [&] { GetOperationIdsFromUid(uidLow, uidHigh, first, second, third); });
}

KVXOLCTRL_EXPORT void OLCtrlReport1100(const char16_t* a, const char16_t* b, const char16_t* c, const char16_t* d,
                                       uint32_t e, uint32_t f) {
  GuardedVoid("OLCtrlReport1100", [&] { Report1100(a, b, c, d, e, f); });
}

KVXOLCTRL_EXPORT void OLCtrlReport555(const char16_t* a, const char16_t* b, const char16_t* c, uint32_t d, uint32_t e,
                                      uint32_t f) {
  GuardedVoid("OLCtrlReport555", [&] { Report555(a, b, c, d, e, f); });
}

KVXOLCTRL_EXPORT void OLCtrlReport556(uint32_t uidLow, uint32_t uidHigh, const char16_t* text, uint32_t n) {
  GuardedVoid("OLCtrlReport556", [&] { Report556(uidLow, uidHigh, text, n); });
}

// The body's result and any exception are both dropped: the host always reads 0.
KVXOLCTRL_EXPORT int32_t OLCtrlFinalize() {
  Guarded("OLCtrlFinalize", 0, [] { return FinalizeLibrary(); });
  return 0;
}

// Not run through Guarded: after an exception, what was built so far must be finalised here. A
// negative result without an exception is finalised by InitializeLibrary itself.
KVXOLCTRL_EXPORT int32_t OLCtrlInitialize(IVexoInterface* host, IConfigurable* store) {
  try {
    return InitializeLibrary(host, store);
  } catch (const std::exception& error) {
    TraceCaughtException("OLCtrlInitialize", error.what());
  } catch (...) {
    TraceCaughtException("OLCtrlInitialize", "unknown exception");
  }
  // Stopped half way: undo what was made, as a failed initialisation does.
  OLCtrlFinalize();
  return static_cast<int32_t>(VEXO_E_BUFFER_TOO_SMALL);
}

KVXOLCTRL_EXPORT void OLCtrlOnServiceInitEnd() {
  GuardedVoid("OLCtrlOnServiceInitEnd", [] { OnServiceInitEnd(); });
}

KVXOLCTRL_EXPORT void OLCtrlOnServicePreStop() {
  GuardedVoid("OLCtrlOnServicePreStop", [] { OnServicePreStop(); });
}

KVXOLCTRL_EXPORT int32_t OLCtrlProcessNotification(HostNotification* notification) {
  // A failed notification call answers 0, the same value the core answers when it refuses or
  // ignores a notification.
  return Guarded("OLCtrlProcessNotification", 0, [&] { return ProcessNotification(notification); });
}

KVXOLCTRL_EXPORT int32_t OLCtrlUpdateSigFile(uint32_t kind, const void* data, uint32_t size) {
  // A thrown signature update reads as VEXO_E_FAIL, apart from the unknown-kind answers
  // UpdateSignatures returns itself.
  return Guarded("OLCtrlUpdateSigFile", static_cast<int32_t>(VEXO_E_FAIL),
                 [&] { return UpdateSignatures(kind, data, size); });
}
