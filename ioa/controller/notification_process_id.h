// The process a host notification refers to, read from the notification by
// its code: the notification manager resolves it to the process uid the
// host asks for.
#pragma once

#include <cstdint>

class HostNotification;

namespace Vexo::IoaController {

// The 64-bit process id the notification names; 0 for a null notification
// and whenever the value that decides it cannot be read.
uint64_t GetNotificationProcessId(HostNotification* notification);

}  // namespace Vexo::IoaController
