// The controller core's part of the data-control operations' port: the
// fields of the record tables' data-control records, the data-control line
// writers of the log object and the agent's path check. Installed for the
// library's life by its initialisation.
#pragma once

namespace Vexo::Controller {

void InstallCoreDataControlPort();
void RemoveCoreDataControlPort();

}  // namespace Vexo::Controller
