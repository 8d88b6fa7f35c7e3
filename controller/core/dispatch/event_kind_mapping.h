// The operation kind a notification will become, told from its code and a
// few of its values without building its event, and whether that kind's
// event-log state is tracked.
#pragma once

#include <cstdint>
#include <span>

#include "controller/util/system/ol_event_record.h"

class HostNotification;
struct HostValueField;

namespace Vexo::Controller {

// A row of the behaviour-code table: the kind of a behaviour code and the
// detection value it carries (0 where none is kept).
struct BehaviourCodeRow {
  uint32_t kind;
  uint32_t code;
  uint32_t detection;
};

// The behaviour-code table in its order (105 rows).
std::span<const BehaviourCodeRow> BehaviourCodeRows();
// The detection ids of the heuristic hooks (33 values).
std::span<const uint32_t> HeuristicHookDetectionIds();

// What the kind mapping and the choice of an operation's class read of a
// notification's "OLEvent" record: whether the value was read (its GetValue
// answered 0 with data), its size and its header as far as the size goes
// (fields past it read 0; each reader checks the size it needs). Read once,
// it serves both, so that the value is fetched once per operation.
struct OlEventHead {
  bool read = false;
  uint32_t size = 0;
  OlEventRecordHeader header;
};
OlEventHead ReadOlEventHead(HostNotification* notification);
// The head of a value GetValue answered 0 for.
OlEventHead OlEventHeadOf(const HostValueField& value);

// 556 when the notification maps to no kind. The second form takes the
// notification's "OLEvent" head read ahead instead of reading it itself.
uint32_t MapNotificationToEventKind(HostNotification* notification, uint32_t code);
uint32_t MapNotificationToEventKind(HostNotification* notification, uint32_t code, const OlEventHead& head);
// Whether the event-log state of `kind` is tracked.
bool IsImportantKind(uint32_t kind);
bool IsImportantEventKind(HostNotification* notification);
bool IsImportantEventKind(HostNotification* notification, const OlEventHead& head);

}  // namespace Vexo::Controller
