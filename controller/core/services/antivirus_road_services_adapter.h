// The controller core's part of what the unknown-file submission, the
// servicing and update exclusions and the installer-package act reach:
// sending files through the host's analysis service with a send-file
// callback, the path records' memory-only fields and the process history.
// Installed for the library's life with the controller's services
// (controller_services.h).
#pragma once

namespace Vexo::Controller {

class AntivirusRoadServices;

AntivirusRoadServices& TheAntivirusRoadServicesAdapter();

}  // namespace Vexo::Controller
