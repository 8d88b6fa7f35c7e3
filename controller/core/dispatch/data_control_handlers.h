// The handlers of the dispatch that build an operation or a log record
// straight from the notification, without the generic analysis: the
// clipboard copy of data control, the indicator-of-compromise match, the
// result of a file upload and the action of a script rule. None of them
// writes a value into the notification.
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
// Notification 0x300100C: the upload line of a real upload.
int32_t OnNotification300100c(COrlendaController& controller, HostNotification* notification, uint32_t code);
// Notification 0x4017003: one process record line for the script rule's
// action.
int32_t OnScriptRuleAction(COrlendaController& controller, HostNotification* notification, uint32_t code);

// The inner MD5 text of the agent's own test upload; its result is never
// reported (compared without case).
inline constexpr std::u16string_view kUploadMarkerMd5 = u"7E1C0DE5A9B24F6083D5C2E1F0A9B8C7";

}  // namespace Vexo::Controller
