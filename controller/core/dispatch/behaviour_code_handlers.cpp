/*
 * Handles the behaviour object's anti-exploit and injection notifications. Each builds its
 * operation and initialises it. On success, ClassifyDetection sets the detection (the operation's
 * own, else its record's), the classification, state override 4 and the log action and state. The
 * anti-exploit handler then always completes the operation. The injection handler completes it
 * only for the listed codes, and answers the interception with the behaviour object's action for
 * the detection when that action is 1 to 3. A failed Init releases the operation and returns its
 * status, with no log commit.
 */
#include "controller/core/dispatch/behaviour_code_handlers.h"

#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/operations/operation_injector.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/behavior_base.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kClassificationWsaStartup = 12;
constexpr uint32_t kClassificationDetection = 14;
constexpr uint32_t kClassificationListedExploit = 16;
// Detections that classify as a listed exploit whatever the operation kind.
constexpr uint32_t kListedExploitDetections[] = {0x190E87F, 0x190E87E};
// Injection codes whose operation is completed; the other codes only have their response written.
constexpr uint32_t kCompletedInjectionCodes[] = {0x200062, 0x1018001, 0x11020001};
constexpr uint8_t kDetectionStateOverride = 4;

// The own record when the operation prefers it and has one, otherwise the object record.
FileRecord* EffectiveRecord(COperationInfoBase& operation) {
  if (operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

// The verdict of a detection operation: its detection (else its record's),
// the classification of its kind, the state override and the log fields.
// Answers the detection.
uint32_t ClassifyDetection(COperationInfoBase& operation, uint32_t actionValue) {
  OperationServices& services = TheOperationServices();
  FileRecord* record = EffectiveRecord(operation);
  uint32_t detection = operation.GetDetectionCode();
  // An operation without its own detection takes its record's; with neither, the detection is 0.
  if (detection == 0 && record != nullptr) detection = services.FileRecordDetection(record);
  operation.SetDetection(detection, BehaviourDetectionClassification(operation.GetKind(), detection));
  operation.SetStateOverride(kDetectionStateOverride);
  operation.SetLogAction(actionValue);
  // Without a record the logged state is 0.
  operation.SetLogState(record != nullptr ? services.FileRecordState(record) : 0);
  return detection;
}

}  // namespace

uint32_t BehaviourDetectionClassification(uint32_t kind, uint32_t detection) {
  // The listed detections are tested before the kind. 0x190E87F gives 16 even on a WSA-startup
  // operation; another detection gives 12 on WSA startup and 14 on any other kind.
  for (uint32_t listed : kListedExploitDetections) {
    if (detection == listed) return kClassificationListedExploit;
  }
  return kind == kOperationTypeExploitWsaStartup ? kClassificationWsaStartup : kClassificationDetection;
}

bool IsCompletedInjectionCode(uint32_t code) {
  for (uint32_t completed : kCompletedInjectionCodes) {
    if (code == completed) return true;
  }
  return false;
}

int32_t OnAntiExploitNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  // Not tracked in the event log: its id is 0.
  auto* operation = new COperationInfoAntiExploit(0, true, true);
  const uint32_t status = operation->Init(notification, code);
  // A failed Init is released without completion and its status returned.
  if (!OperationSucceeded(status)) {
    operation->Release();
    return static_cast<int32_t>(status);
  }
  ClassifyDetection(*operation, operation->GetEvent()->GetAntiExploitResponseAction());
  CompletionTail(controller, operation, status, CompletionForm::Plain);
  operation->Release();
  return static_cast<int32_t>(status);
}

int32_t OnInjectionNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  auto* operation = new COperationInfoInyector(eventId, IsImportantEventKind(notification), true);
  const uint32_t status = operation->Init(notification, code);
  if (!OperationSucceeded(status)) {
    operation->Release();
    return static_cast<int32_t>(status);
  }
  const uint32_t detection = ClassifyDetection(*operation, operation->GetEvent()->GetInjectionResponseAction());
  CBehaviorBase* behaviour = ControllerLibrary().behaviourObject.get();
  // Without a behaviour object the action is 0, so no response is written.
  const uint8_t action = behaviour != nullptr ? behaviour->GetDetectionAction(detection) : 0;
  if (IsCompletedInjectionCode(code)) CompletionTail(controller, operation, status, CompletionForm::Plain);
  operation->Release();
  // The response uses only the local action, so it can be written after the release. Actions
  // outside 1 to 3 leave the notification's response untouched.
  if (action >= 1 && action <= 3 && notification != nullptr) {
    uint8_t response = action;
    HostValueField field{kHostValueNumber32, sizeof(response), &response};
    notification->SetValue(u"Response", &field);
  }
  return static_cast<int32_t>(status);
}

}  // namespace Vexo::Controller
