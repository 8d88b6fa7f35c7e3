// The handlers of the dispatch that build an operation or a log record
// straight from the notification, without the generic analysis: the
// clipboard copy of data control, the indicator-of-compromise match and the
// action of a script rule. None of them writes a value into the
// notification.
#pragma once

#include <cstdint>
#include <string_view>

class HostNotification;

namespace Vexo::Controller {

class COrlendaController;

// Notification 0x200021: a clipboard operation, completed without analysis
// (queued, or acted on and logged at once when no queue takes it).
int32_t OnDataControlNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);
// Notification 0x100024: the match's operation, logged at once.
int32_t OnIocMatch(COrlendaController& controller, HostNotification* notification, uint32_t code);
// Notification 0x4017003: one process record line for the script rule's
// action.
int32_t OnScriptRuleAction(COrlendaController& controller, HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
