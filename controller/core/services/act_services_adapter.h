// The controller core's part of the acts' services: the registry re-check
// watchers, the session-id table, the process history, the behaviour
// object's detection actions, drive types, the pending-hash set and the
// operations' own file records. Installed for the library's life with the
// controller's services (controller_services.h). The network-activity and
// network-attack trackers are handed out while they exist (null: none).
#pragma once

namespace Vexo::Controller {

class ActServices;

ActServices& TheActServicesAdapter();

}  // namespace Vexo::Controller
