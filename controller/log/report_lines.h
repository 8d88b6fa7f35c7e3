// The lines of the controller's report exports (kinds 555, 556 and 1100),
// the kind-444 line of an event's decoration, the identifiers under which
// the host's process history knows the process and thread of a notified
// event, and the record of when the last kind-1100 report was written.
//
// Every line goes straight to the log object's base hand-over (no event
// filter, no validation, no line store of the older generation).
#pragma once

#include <cstdint>
#include <string_view>

class HostNotification;
class NotificationObjectService;

namespace Vexo::Controller {

class COrlendaLog;

struct OperationIds {
  uint32_t threadValue = 0;
  uint32_t treeId = 0;
  uint16_t shortSessionId = 0;
  uint64_t processUid = 0;
};

// The thread id and the process id a notification names, by its code (0
// for a null notification or a code that names none).
uint64_t PickEventTid(HostNotification* notification);
uint64_t PickEventPid(HostNotification* notification);

// Fills what the process history knows of the event's process and thread
// (fields not found stay as they are). False below agent version
// "03.21.00.0001" or without the host's time service.
bool GetOperationIdsFromUid(OperationIds& ids, uint64_t uid, NotificationObjectService* notifications);

// The kind-444 line of an event's decoration is written by the event-log
// map (WriteDecorationLine).

// The kind-555 line: texts a and b, the event's time, the Base64 of c, n and
// the event's operation ids; nothing without the host's time service.
// Forwarded, with its line end, to the host's report sink from agent
// version "03.21.00.0001".
void WriteReport555(COrlendaLog& log, std::u16string_view a, std::u16string_view b, std::u16string_view c, uint32_t n,
                    uint64_t uid, NotificationObjectService* notifications);
// The kind-556 line of the text for the event uid: the text, the log time
// of the event's own time and the event's log state as the kind-444
// decoration line reports it; nothing for an event whose line was never
// pending or whose time the host's time service does not hold (without the
// service the event's time is 0).
void WriteReport556(COrlendaLog& log, uint64_t uid, std::u16string_view text, uint8_t n);
// The kind-1100 line, then the time of the report in the configuration.
void WriteReport1100(COrlendaLog& log, std::u16string_view a, std::u16string_view b, std::u16string_view c,
                     std::u16string_view d, uint64_t key);
// Item 0x0101203D on: the time goes to item 0x01012053 and item 0x01012054
// is cleared; off: item 0x01012054 is set.
void StoreReportTime(uint64_t nanosecondsSince1970);

// The kept answer of the version gate is decided again (tests).
void ResetReportVersionGateForTesting();

}  // namespace Vexo::Controller
