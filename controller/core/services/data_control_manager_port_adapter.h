// The controller core's part of the data-control manager's port: the holds
// and emptying of the two data-control queues, the library's stop, the
// manager's report lines, the host's analysis service for the warm-up and
// the initial content scan (each scanned file becomes a data-control
// operation), the record tables' marks with the agent's marked paths, and
// the agent's path service for the operations' analyses. Installed for the
// library's life by its initialisation.
#pragma once

#include <string_view>

namespace Vexo::Controller {

void InstallCoreDataControlManagerPort();
void RemoveCoreDataControlManagerPort();

// Empties the data-control queue of that name ("AsyncICQCached" or
// "AsyncICQUncached") without acting on what it holds, as when data control
// is switched off; nothing for another name, without a controller or while
// the library stops.
void FlushDataControlQueue(std::u16string_view queueName);

}  // namespace Vexo::Controller
