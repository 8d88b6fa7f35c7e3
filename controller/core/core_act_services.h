// The controller core's part of the acts' services: the registry re-check
// watchers, the session-id table, the process history, the behaviour
// object's detection actions, drive types, the pending-hash set and the
// operations' own file records. Installed for the library's life by its
// initialisation. The network-activity tracker is handed out while it
// exists; the network-attack tracker is not built yet: the acts find none.
#pragma once

namespace Vexo::Controller {

void InstallCoreActServices();
void RemoveCoreActServices();

}  // namespace Vexo::Controller
