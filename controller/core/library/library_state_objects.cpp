// The library state's constructor and destructor. The state stands below
// every job folder of the core (shared/library_state.h) and holds their
// objects through declarations alone; here, above them all, those objects are
// complete, so the state makes and frees them as its members, in their order.
#include "controller/core/shared/library_state.h"

#include "controller/core/analysis/version_rules.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/monitors/critical_software_search.h"
#include "controller/core/monitors/registry_watcher.h"
#include "controller/core/queues/antivirus_lists.h"
#include "controller/core/records/record_tables.h"

namespace Vexo::Controller {

ControllerLibraryState::ControllerLibraryState() = default;
ControllerLibraryState::~ControllerLibraryState() = default;

}  // namespace Vexo::Controller
