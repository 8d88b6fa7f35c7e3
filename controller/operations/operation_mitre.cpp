/*
 * Initialises a MITRE operation. It builds the event for the notification code, runs the MITRE
 * file act on the partly built operation and stamps the event time. It then classifies the event
 * and stores the notification's detection id.
 */
#include "controller/operations/operation_mitre.h"

#include "controller/events/event_registries.h"
#include "controller/operations/kind_functions.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kMitreFailed = 0x80000000;
constexpr uint32_t kMitreClassificationMitreExploit = 14;

// Answers 0 for a null notification, for a negative status, or when the returned size is not four
// bytes.
uint32_t MitreReadDetectionId(HostNotification* notification) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  if (notification == nullptr || static_cast<int32_t>(notification->GetFixedValue(u"DetectionID", &value, &size)) < 0 ||
      size != sizeof(value)) {
    return 0;
  }
  return value;
}

}  // namespace

uint32_t COperationInfoMitre::Init(HostNotification* notification, uint32_t code) {
  AdoptEvent(CreateEventForCode(notification, code));
  if (GetEvent() == nullptr) return kMitreFailed;
  ActMitreFileKinds(*this);
  if (SetEventTime(0)) return kMitreFailed;
  ApplyRecordClassification();
  const uint32_t detection = MitreReadDetectionId(notification);
  if (GetKind() == kOperationTypeMitreExploit) SetClassification(kMitreClassificationMitreExploit);
  SetDetectionCode(detection);
  return 0;
}

}  // namespace Vexo::Controller
