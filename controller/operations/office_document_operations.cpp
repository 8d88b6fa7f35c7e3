// The Office file-operation registry asked about an operation: its event's
// image path, object path, process key and user token.
#include "controller/events/event_base.h"
#include "controller/events/event_services.h"
#include "controller/operations/operation_info.h"
#include "controller/util/system/office_file_operations.h"

namespace Vexo::Controller {

// Hands the event's image path, target path, process key and user token to the process-aware
// check. An operation without an event is never an Office document.
bool OfficeFileOperation::IsOfficeDocument(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  return IsOfficeDocumentForProcess(event->GetImagePath(), event->GetTargetPath(), event->GetProcessKey(),
                                    event->GetUserToken(), TheEventServices().HostServiceProvider());
}

// An operation without an event records nothing.
void OfficeFileOperation::RecordOperation(COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  if (event != nullptr) RecordOperation(event->GetTargetPath(), event->GetProcessKey());
}

// Passing IsOfficeDocument also means the event is non-null before it is dereferenced below.
// consume is passed through unchanged.
bool OfficeFileOperation::TakeOperation(COperationInfoBase& operation, bool consume) {
  if (!IsOfficeDocument(operation)) return false;
  const CEventBase* event = operation.GetEvent();
  return TakeRecordedOperation(event->GetTargetPath(), event->GetProcessKey(), consume);
}

}  // namespace Vexo::Controller
