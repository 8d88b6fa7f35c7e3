// The controller core's part of the operation records' services: the host's
// time service, the agent generation and the configuration. Installed for
// the library's life with the controller's services (controller_services.h).
#pragma once

namespace Vexo::Controller {

class OperationServices;

OperationServices& TheOperationServicesAdapter();

}  // namespace Vexo::Controller
