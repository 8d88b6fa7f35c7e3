/*
 * Wraps ReadNotificationText so any nonzero status yields empty text, discarding whatever the
 * failed read left behind.
 */
#include "controller/events/notification_reads.h"

#include "controller/events/event_base.h"

namespace Vexo::Controller {

std::u16string ReadNonEmptyText(HostNotification* notification, const char16_t* name) {
  std::u16string text;
  if (ReadNotificationText(notification, name, text) != 0) {
    text.clear();
  }
  return text;
}

}  // namespace Vexo::Controller
