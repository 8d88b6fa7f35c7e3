// The enrichers of the IOA events: one per event class, attached to each new
// event by the factory and run once the event has read its notification.
// They derive what the rules need and the notification does not carry
// directly: canonical paths, the image path or command line of a process
// named only by its id, user and machine texts, the URL verdict, the
// analysis attributes of a detection, and the excluded flag. Two of them
// (antivirus, WMI) keep fields of their own, which the event asks last.
#pragma once

#include <string>
#include <string_view>

#include "framework/vexo_ptr.h"
#include "hostapi/path_canonizer.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/event_factory.h"

namespace Vexo::IoaController {

// The enricher of the class with one reference for the caller: a new one for
// the classes that keep fields (antivirus, WMI), the class's one shared
// object for the others.
VexoPtr<IEnrichEvent> MakeEnricher(EventClass eventClass);

// The canonical text of a path for the user of the token: the canonizer's
// answer; without a canonizer or an answer, the path itself, except that a
// path beginning with "\\?" loses those three characters and gets "3|".
std::u16string CanonicalizePath(std::u16string_view path, PathCanonizer* canonizer, uint32_t token);

}  // namespace Vexo::IoaController
