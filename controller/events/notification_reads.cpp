#include "controller/events/notification_reads.h"

#include <limits>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

std::u16string ReadNonEmptyText(HostNotification* notification, const char16_t* name) {
  std::u16string text;
  if (ReadNotificationText(notification, name, text) != 0) {
    text.clear();
  }
  return text;
}

int32_t WideTextToInt(std::u16string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
    negative = text[at] == u'-';
    ++at;
  }
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    value = value * 10 + (text[at] - u'0');
    if (value > kLimit) value = kLimit;
  }
  if (negative) {
    return static_cast<int32_t>(-value);
  }
  return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(value);
}

}  // namespace Vexo::Controller
