// The controller core's part of the events' services: the process
// information of the controller object's generation and its pid-to-uid
// cache. Installed for the
// library's life by its initialisation; the events' other services keep
// their defaults here.
#pragma once

namespace Vexo::Controller {

void InstallCoreEventServices();
void RemoveCoreEventServices();

}  // namespace Vexo::Controller
