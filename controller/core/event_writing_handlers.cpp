/*
 * Back ends of the event decoration that DecorateEvent calls; neither writes a line. Each only
 * traces, naming the event id and the mode, and returns VEXO_E_FAIL. Their text arguments are
 * never read.
 */
#include "controller/core/event_writing_handlers.h"

#include "controller/core/core_trace.h"
#include "framework/vexo_result.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// A null notification is traced as event 0 rather than dereferenced, so either back end accepts
// null.
uint64_t EventIdOf(HostNotification* notification) {
  return notification != nullptr ? notification->GetEventId() : 0;
}

}  // namespace

int32_t DecorateEventWithMitre(HostNotification* notification, const std::u16string&, const std::u16string&,
                               uint32_t mode) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelInformation, kCoreTraceNotBuilt,
                      "DecorateEventWithMitre of event {} (mode {}): the MITRE decoration line is not built yet; "
                      "nothing done",
                      EventIdOf(notification), mode);
  return static_cast<int32_t>(VEXO_E_FAIL);
}

int32_t DecorateEventDefault(HostNotification* notification, const std::u16string&, uint32_t mode) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelInformation, kCoreTraceNotBuilt,
                      "DecorateEventDefault of event {} (mode {}): the kind-444 decoration line is not built yet; "
                      "nothing done",
                      EventIdOf(notification), mode);
  return static_cast<int32_t>(VEXO_E_FAIL);
}

}  // namespace Vexo::Controller
