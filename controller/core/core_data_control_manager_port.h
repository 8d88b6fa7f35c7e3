// The controller core's part of the data-control manager's port: the holds
// of the two data-control queues, the library's stop, the host's analysis
// service for the warm-up, and the mark refresh over the record tables.
// Installed for the library's life by its initialisation.
#pragma once

namespace Vexo::Controller {

void InstallCoreDataControlManagerPort();
void RemoveCoreDataControlManagerPort();

}  // namespace Vexo::Controller
