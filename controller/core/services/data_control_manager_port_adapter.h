// The controller core's part of the data-control manager's port: the holds
// and emptying of the two data-control queues, the library's stop, the
// manager's report lines, the host's analysis service for the warm-up and
// the initial content scan (each scanned file becomes a data-control
// operation), the record tables' marks with the agent's marked paths, and
// the agent's path service for the operations' analyses. Installed for the
// library's life with the controller's services (controller_services.h).
#pragma once

#include <cstdint>
#include <string_view>

struct AgentPathService;

namespace Vexo::Controller {

class DataControlManagerPort;

DataControlManagerPort& TheDataControlManagerPortAdapter();

// The agent's path service and its version, as the operations' analyses ask
// for it; false while none is bound or the library stops.
bool AgentPathServiceProviderAdapter(AgentPathService** service, uint32_t* version);

// Lets go of the records of the content scans, which the host may have
// written into until the port was taken off.
void ForgetContentScanRecords();

// Empties the data-control queue of that name ("AsyncICQCached" or
// "AsyncICQUncached") without acting on what it holds, as when data control
// is switched off; nothing for another name, without a controller or while
// the library stops.
void FlushDataControlQueue(std::u16string_view queueName);

}  // namespace Vexo::Controller
