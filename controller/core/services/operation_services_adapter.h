// The controller core's part of the operation records' services: the host's
// time service, the agent generation and the configuration. Installed for
// the library's life by its initialisation.
#pragma once

namespace Vexo::Controller {

void InstallCoreOperationServices();
void RemoveCoreOperationServices();

}  // namespace Vexo::Controller
