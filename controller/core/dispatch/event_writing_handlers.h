// The handlers of notification families that need less than the generic
// handler, or something else: events that are only written as a line at
// once (WMI, account, script-scan and similar events), mail operations,
// remediation actions, vulnerable-driver loads with their file hashes,
// system events of the monitoring-module plug-in and decoy-file detections;
// and the two back ends of the exported event decoration.
//
// Each handler runs on the host thread that delivered the notification,
// holds one reference to the operation it made and drops it before it
// returns; a queue that takes the operation holds its own.
#pragma once

#include <cstdint>
#include <string>

class HostNotification;

namespace Vexo::Controller {

class COrlendaController;

// 0x20002A, 0x20002F, 0x200030, 0x200040, 0x20003C-0x20003E, 0x200051,
// 0x200053, 0x200056, 0x200057: built, initialised and written at once as
// record type 0x666; a WMI user creation reloads the stored identities.
int32_t OnPlainEventNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);
// 0x200033: the mail operation; acted on at once it gets the data-control
// message line (record type 0x669).
int32_t OnMailNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);
// 0x100030 (remediation actions): acted on at once without a line; a queued
// operation is logged by its queue.
int32_t OnNotification100030(COrlendaController& controller, HostNotification* notification, uint32_t code);
// 0x4017002 (vulnerable drivers): acted on at once, the notification's MD5
// and SHA-256 stored, then logged.
int32_t OnHashNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);
// 0x4026001: one "Running" agent-message line with the system event's type,
// boot mode (type 2 only) and time stamp.
int32_t OnSystemEvent(COrlendaController& controller, HostNotification* notification, uint32_t code);
// 0x4033001 (decoy detections): the decoy's detection (classification 22)
// and its log action, then the completion.
int32_t OnNotification4033001(COrlendaController& controller, HostNotification* notification, uint32_t code);

// The MITRE decoration line of the notification's event (the first text is
// not used): record type 0x66C on the newer generation, else 0x666.
// 0 when the line went out, else 0x80000000.
int32_t DecorateEventWithMitre(HostNotification* notification, const std::u16string& first,
                               const std::u16string& decoration, uint32_t mode);

// The kind-444 decoration line of the notification's event: 0 when it went
// out, 0x80000000 otherwise (also without a log object).
int32_t DecorateEventDefault(HostNotification* notification, const std::u16string& decoration, uint32_t mode);

}  // namespace Vexo::Controller
