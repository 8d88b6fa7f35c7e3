// The controller core's part of the events' services: the process
// information of the controller object's generation and its pid-to-uid
// cache, the process history's records related to a content, the flag words
// of the record tables' file and path records and the content-wide
// hash-state records. Installed for the library's life by its
// initialisation.
#pragma once

namespace Vexo::Controller {

void InstallCoreEventServices();
void RemoveCoreEventServices();

}  // namespace Vexo::Controller
