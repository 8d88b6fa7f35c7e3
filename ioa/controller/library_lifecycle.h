// The bodies of the library's seven exports, in the order the host calls
// them: initialisation, service start, notifications and signature updates
// from any host thread, pre-stop, finalisation. The exports (exports.cpp)
// stop every exception at the boundary and call these.
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"
#include "hostapi/configuration.h"
#include "hostapi/notification.h"

namespace Vexo::IoaController {

// 0, or 0x80000102 when no controller could be made (everything made so
// far is then finalised again).
uint32_t InitializeLibrary(IVexoInterface* host, IConfigurable* store);
void OnServiceInitEnd();
// The controller's status, or 0 while the library is disabled or once the
// in-flight count is closed.
uint32_t ProcessNotification(HostNotification* notification);
// Kind 2020: `data` is the HostValueField of hostapi/signature_update.h.
// Other kinds and malformed data are ignored. Always 0.
uint32_t UpdateSignatures(uint32_t kind, const void* data);
void OnServicePreStop();
// Closes the in-flight count (waiting for the calls in flight) and destroys
// the library's objects. Always 0.
uint32_t FinalizeLibrary();

}  // namespace Vexo::IoaController
