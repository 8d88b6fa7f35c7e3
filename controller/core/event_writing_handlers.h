// The event-writing handlers of notifications that are only written as a
// line, and the two back ends of the exported event decoration. Only the
// decoration back ends exist so far, and each is a seam: the MITRE
// decoration line and the kind-444 decoration line are not built yet.
#pragma once

#include <cstdint>
#include <string>

class HostNotification;

namespace Vexo::Controller {

// The MITRE decoration line of the notification's event (the first text is
// not used). Not built yet: writes nothing, says so in a trace and answers
// 0x80000000.
int32_t DecorateEventWithMitre(HostNotification* notification, const std::u16string& first,
                               const std::u16string& decoration, uint32_t mode);

// The kind-444 decoration line of the notification's event. Not built yet:
// writes nothing, says so in a trace and answers 0x80000000.
int32_t DecorateEventDefault(HostNotification* notification, const std::u16string& decoration, uint32_t mode);

}  // namespace Vexo::Controller
