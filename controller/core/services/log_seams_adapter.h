// The controller core's answers to the behaviour log's seams: the session
// block's sources (its pid-to-uid cache, the session-id table, the shared
// process tree and the host's process history), the trust decision and the
// logon-session probe of the running controller's analysis; with them the
// data-control lines' view of the data-control records. Installed for the
// writers while the log object exists (controller_services.h).
#pragma once

#include "controller/log/log_seams.h"

namespace Vexo::Controller {

class DataControlRecordAccess;

ProcessSessionSources& TheProcessSessionSourcesAdapter();
DataControlRecordAccess& TheDataControlRecordAccessAdapter();

// The trust decision of the generic writer's trust override; false without
// a controller.
bool ObjectTrustEvaluatorAdapter(COperationInfoBase& operation);
// The logon-session probe of the log's line flags; nothing without a
// controller.
void LogonSessionProbeAdapter(COperationInfoBase& operation);

}  // namespace Vexo::Controller
