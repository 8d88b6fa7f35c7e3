// The handlers of the behaviour object's own notification codes: each builds
// the detection operation of its generation (anti-exploit below
// "03.20.00.0000", injection from it), classifies and logs it; the newer
// generation also answers the interception with the detection's action.
#pragma once

#include <cstdint>

class HostNotification;

namespace Vexo::Controller {

class COrlendaController;

// The classification of a detection on an operation kind.
uint32_t BehaviourDetectionClassification(uint32_t kind, uint32_t detection);
// Whether the newer generation completes (queues or acts on and logs) an
// operation of the code; the other codes are only answered.
bool IsCompletedInjectionCode(uint32_t code);

int32_t OnAntiExploitNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);
int32_t OnInjectionNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
