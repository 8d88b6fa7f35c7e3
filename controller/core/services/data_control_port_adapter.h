// The controller core's part of the data-control operations' port: the
// fields of the record tables' data-control records, the data-control line
// writers of the log object and the agent's path check. Installed for the
// library's life with the controller's services (controller_services.h).
#pragma once

namespace Vexo::Controller {

class DataControlPort;

DataControlPort& TheDataControlPortAdapter();

}  // namespace Vexo::Controller
