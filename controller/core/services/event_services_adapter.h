// The controller core's part of the events' services: the process
// information of the controller object's generation and its pid-to-uid
// cache, the process history's records related to a content, the flag words
// of the record tables' file and path records and the content-wide
// hash-state records. Installed for the library's life with the
// controller's services (controller_services.h).
#pragma once

namespace Vexo::Controller {

class EventServices;

EventServices& TheEventServicesAdapter();

}  // namespace Vexo::Controller
