// The controller core's part of the data-control manager's port: the holds
// and emptying of the two data-control queues, the library's stop, the
// manager's report lines, the host's analysis service for the warm-up and
// the initial content scan (each scanned file becomes a data-control
// operation), the record tables' marks with the agent's marked paths, and
// the agent's path service for the operations' analyses. Installed for the
// library's life by its initialisation.
#pragma once

namespace Vexo::Controller {

void InstallCoreDataControlManagerPort();
void RemoveCoreDataControlManagerPort();

}  // namespace Vexo::Controller
