// The kind-table functions built with the operation record: the shared
// "do nothing" act, the small acts that only chain other steps, and the
// forwarders through which the table reaches the class-specific fill and act
// operations.
#include "controller/events/event_base.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"

namespace Vexo::Controller {

uint32_t ActNothing(COperationInfoBase& /*operation*/) { return 0; }

uint32_t ActRemoteThread(COperationInfoBase& operation) { return ActAnalyzeObjectFile(operation); }

uint32_t FillOpenProcess(COperationInfoBase& operation) {
  if (OperationSucceeded(ActAnalyzeObjectFile(operation))) RecordOperationFile(operation);
  return kOperationNotHandled;
}

// Kind 26: a write the file filter reported because a monitored-file rule
// matched. The driver's events carry no rule flags (none says the rule asked
// not to be reported), so the operation always goes on to its line.
uint32_t FillMonitoredFile(COperationInfoBase& /*operation*/) { return 0; }

// Kinds 26 and 65: the acting image's record and the target's path record
// for the line. A record made here keeps the event's antivirus flag; a
// record that cannot be had leaves the operation without one.
uint32_t ActMonitoredFile(COperationInfoBase& operation) {
  operation.ResolveProcessRecord();
  CEventBase* event = operation.GetEvent();
  if (operation.GetPathRecord() != nullptr || event == nullptr) return 0;
  OperationServices& services = TheOperationServices();
  PathRecord* record = nullptr;
  uint8_t found = 0;
  if (services.FindOrCreatePathRecordByText(event->GetTargetPath(), &record, &found) < 0 || record == nullptr) {
    return 0;
  }
  if (found == 0) services.SetPathRecordNewFile(record, event->IsNewFile() ? 1 : 0);
  operation.SetPathRecords(record, operation.GetSecondPathRecord());
  return 0;
}

uint32_t ActDnsNotificationKind(COperationInfoBase& operation) { return operation.ActDnsNotification(); }

uint32_t ForwardFillIcOpened(COperationInfoBase& operation) { return operation.FillIcOpened(); }
uint32_t ForwardActIcOpened(COperationInfoBase& operation) { return operation.ActIcOpened(); }
uint32_t ForwardFillCloseModifiedIc(COperationInfoBase& operation) { return operation.FillCloseModifiedIc(); }
uint32_t ForwardActCloseModifiedIc(COperationInfoBase& operation) { return operation.ActCloseModifiedIc(); }
uint32_t ForwardFillIcDeleted(COperationInfoBase& operation) { return operation.FillIcDeleted(); }
uint32_t ForwardActIcDeleted(COperationInfoBase& operation) { return operation.ActIcDeleted(); }
uint32_t ForwardFillIcRenamed(COperationInfoBase& operation) { return operation.FillIcRenamed(); }
uint32_t ForwardActCloseReadAllIc(COperationInfoBase& operation) { return operation.ActCloseReadAllIc(); }
uint32_t ForwardFillCloseReadAllIc(COperationInfoBase& operation) { return operation.FillCloseReadAllIc(); }
uint32_t ForwardFillClipboardCopy(COperationInfoBase& operation) { return operation.FillClipboardCopy(); }
uint32_t ForwardActClipboardCopy(COperationInfoBase& operation) { return operation.ActClipboardCopy(); }
uint32_t ForwardFillClipboardPaste(COperationInfoBase& operation) { return operation.FillClipboardPaste(); }
uint32_t ForwardActClipboardPaste(COperationInfoBase& operation) { return operation.ActClipboardPaste(); }
uint32_t ForwardFillMapiAttachment(COperationInfoBase& operation) { return operation.FillMapiAttachment(); }
uint32_t ForwardActMapiAttachment(COperationInfoBase& operation) { return operation.ActMapiAttachment(); }

}  // namespace Vexo::Controller
