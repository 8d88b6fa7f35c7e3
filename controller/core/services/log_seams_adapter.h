// The controller core's answers to the behaviour log's session block: its
// pid-to-uid cache, the session-id table, the shared process tree and the
// host's process history, installed for the writers while the controller is
// initialised; with them the data-control lines' view of the data-control
// records.
#pragma once

#include "controller/log/log_seams.h"

namespace Vexo::Controller {

// Installs the core's sources (once made, they live as long as the library).
void InstallCoreSessionSources();
// Takes them off; lines written afterwards carry the event's own values.
void RemoveCoreSessionSources();

}  // namespace Vexo::Controller
