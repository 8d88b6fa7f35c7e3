// The services that the framework and the controller's layers declare and
// other layers implement, as the core puts them in place: installed here and
// removed here in reverse order.
// - For the library's life, from the start of the initialisation to the end
//   of the finalisation: the framework's hooks (the library's, handed in by
//   the life cycle, the utilities' and the behaviour object's), the process-history hooks and
//   the adapters of the operations', acts', data-control, antivirus road's
//   and events' services.
// - While the log object exists: the log writers' seams, installed once it
//   is made and removed as soon as it is taken off, before it is freed.
// The objects the core makes and hands out (the log object, the data-control
// manager, the trackers, the monitoring rules, the controller object's
// settings and its dispatch map) are installed where they are made and taken
// off where they are freed.
#pragma once

namespace Vexo {
class ControllerCoreHooks;
class LogObjectHooks;
}  // namespace Vexo

namespace Vexo::Controller {

// `core` and `logObject` are the library's own answers to the framework's
// seams into the core and to the log object's configuration service: they
// call the library's entry points, so the life cycle, above this folder,
// hands them in.
void InstallControllerServices(ControllerCoreHooks& core, LogObjectHooks& logObject);
void RemoveControllerServices();

void InstallLogSeams();
void RemoveLogSeams();

}  // namespace Vexo::Controller
