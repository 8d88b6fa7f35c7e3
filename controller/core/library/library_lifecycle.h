// The behaviour-monitoring controller library's life cycle and entry points:
// the bodies of its 14 exports (exports.cpp only adds the boundary that stops
// exceptions).
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"
#include "hostapi/configuration.h"
#include "hostapi/notification.h"

namespace Vexo {
class ControllerCoreHooks;
class LogObjectHooks;
}  // namespace Vexo

namespace Vexo::Controller {

// OLCtrlInitialize: registers the trace provider and builds the library's
// objects in their order; a negative result has already been undone by
// FinalizeLibrary.
int32_t InitializeLibrary(IVexoInterface* host, IConfigurable* store);
// The creation order itself (without the trace registration and the undo).
int32_t InitializeController(IVexoInterface* host, IConfigurable* store);
void OnServiceInitEnd();
void OnServicePreStop();
int32_t FinalizeLibrary();

// OLCtrlProcessNotification: the gate, the call reference, the agent start,
// and the dispatch by code.
int32_t ProcessNotification(HostNotification* notification);

int32_t UpdateSignatures(uint32_t kind, const void* data, uint32_t size);

// The host's side requests.
bool AnalyzedIC(const char16_t* path);
void DecorateEvent(HostNotification* notification, const char16_t* first, const char16_t* second, bool flag);
int32_t GetDecanonicalizedPath(const char16_t* path, const char16_t* second, char16_t* buffer, uint32_t* size);
const char16_t* GetLockPlusConfigString();
void GetOperationIdsFromUid(uint32_t uidLow, uint32_t uidHigh, uint32_t* first, uint16_t* second, uint32_t* third);
void Report1100(const char16_t* a, const char16_t* b, const char16_t* c, const char16_t* d, uint32_t e, uint32_t f);
void Report555(const char16_t* a, const char16_t* b, const char16_t* c, uint32_t d, uint32_t e, uint32_t f);
void Report556(uint32_t uidLow, uint32_t uidHigh, const char16_t* text, uint32_t n);

// The library's answers to the framework's seams into the core and to the
// log object's configuration service (one object for the library's life),
// handed to the controller's services (services/controller_services.h) to be
// installed with them.
ControllerCoreHooks& LibraryCoreHooks();
LogObjectHooks& LibraryLogObjectHooks();

// Signature update kinds.
inline constexpr uint32_t kSignatureKindUidFilter = 0x000007E2;
inline constexpr uint32_t kSignatureKindDataControlReload = 0x10000036;

}  // namespace Vexo::Controller
