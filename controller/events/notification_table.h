// The notification table: one row per notification code the controller
// knows, with what the code means to it: its name, the creator of its event,
// the handler the dispatch calls and how the kind of its operation is told.
// The creator map and the name map (event_registries.cpp), the dispatch map
// (controller/core/dispatch/notification_dispatch.cpp) and the kind mapping
// (controller/core/dispatch/event_kind_mapping.cpp) are all built from it.
//
// The handlers live in the core, above this folder, so a row names its
// handler by id and the core maps each id to its function once. The work
// queue of an operation follows from its kind and its state, not from its
// code (RouteOperationToQueue).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "controller/events/event_registries.h"

namespace Vexo::Controller {

// The handler of a dispatch entry, named for what it handles.
enum class NotificationHandlerId : uint8_t {
  None,  // the code is known and ignored
  Generic,
  DataControl,
  ActionResult,
  ScriptRuleAction,
  AvOneTimeResult,
  InterceptionQuery,
  AvNotification,
  AvTimedNotification,
  IocMatch,
  UploadResult,
  NotifyError,
  AntiExploitResult,
  DpifRuleMatch,
  PlainEvent,
  MailNotification,
  NetworkAttack,
  RemediationAction,
  HashNotification,
  SystemEvent,
  DecoyDetection,
  Injection,
  AntiExploitNotification,
};

// The code's row in the creator map: whether it has one, and the creator it
// holds (null: the row exists and makes no event).
struct NotificationEvent {
  // A row with its creator.
  constexpr NotificationEvent(EventCreator made) : listed(true), creator(made) {}
  static constexpr NotificationEvent Unlisted() { return NotificationEvent(); }

  bool listed;
  EventCreator creator;

 private:
  constexpr NotificationEvent() : listed(false), creator(nullptr) {}
};

// How the operation kind of a code's notification is told.
enum class KindSource : uint8_t {
  None,               // the code alone gives none (the behaviour-code table may)
  Fixed,              // the row's kind
  InterceptionEvent,  // by the notification's "InterceptionEvent"
  WmiEventId,         // by its "EventId"
  Record,             // by the type (and process) of its "OLEvent" record
  Detection,          // by its "DetectionID" and "IsHeuHooks"
};

struct NotificationKind {
  // A fixed kind.
  constexpr NotificationKind(uint32_t fixed) : source(KindSource::Fixed), kind(fixed) {}
  constexpr NotificationKind(KindSource by) : source(by), kind(0) {}

  KindSource source;
  uint32_t kind;  // of a fixed source
};

struct NotificationRow {
  uint32_t code;
  const char16_t* name;  // in the name map; null: the code has none
  NotificationEvent event;
  std::optional<NotificationHandlerId> handler;  // empty: no dispatch entry
  NotificationKind kind;
};

// The rows: first those with a dispatch entry, in the order the dispatch
// assigns them (0x201A001 is assigned twice: its row is written twice, the
// same), then the codes without one.
std::span<const NotificationRow> NotificationRows();
// The code's row; null when the table has none.
const NotificationRow* FindNotificationRow(uint32_t code);

}  // namespace Vexo::Controller
