// What the library asks the host's process-history service: the facts of a
// process for the shared process utilities (image path, user, start time),
// and the command line of a process for the enrichers.
#pragma once

#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"
#include "hostapi/process_history_service.h"

namespace Vexo::IoaController {

// Installs the library's access to the host's process history behind the
// shared process utilities; RemoveProcessHistoryAccess restores the default.
void InstallProcessHistoryAccess();
void RemoveProcessHistoryAccess();

// The host's process-history service, or null.
VexoPtr<ProcessHistoryService> AcquireProcessHistory(IVexoInterface* host);

// The command line of the process as the history knows it; empty for ids 0
// to 4 and 0xFFFFFFFF (without asking), for an unknown process and without
// a service. Consumes the reference it is given.
std::u16string GetProcessCommandLine(VexoPtr<ProcessHistoryService> service, uint64_t processId);

}  // namespace Vexo::IoaController
