/*
 * Builds the operation records for the behaviour object's detections and, for a clipboard paste,
 * reports the paste as the work of the process that made the copy. Each Init first runs
 * CreateDetectionEvent, which drops refused codes, excluded events and the refused heuristic-hook
 * detection. FinishDetectionInit then runs the kind's fill, stores the detection id, turns off
 * write-back and resolves the process and object records. FillClipboardPaste, called during Init
 * for paste kinds, stores the held clipboard copy. ActClipboardPaste later reads that copy, points
 * the event at the copier and attaches an own data-control record, which the destructor frees.
 */
#include "controller/operations/operation_injector.h"

#include <algorithm>

#include "controller/events/event_registries.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kItemClipboardControl = 0x01012042;
constexpr uint32_t kClassificationClipboardPaste = 13;
// The high half of the own record's flag word: a pasted confidential copy.
constexpr uint32_t kPasteRecordFlags = 0x01000000 | 0x04000000;

// Any failure counts as off: a missing configuration, a failed read of the clipboard-control item,
// or a false value.
bool ClipboardControlOn() {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = false;
  return configuration != nullptr &&
         OperationSucceeded(GetConfigBoolValue(configuration, 0, kItemClipboardControl, &on)) && on;
}

}  // namespace

// 0 doubles as "no usable id", so a null notification or an unreadable id never matches the
// nonzero ids compared in CreateDetectionEvent.
uint32_t ReadDetectionIdValue(HostNotification* notification) {
  if (notification == nullptr) return 0;
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  // The size is checked after the read because the call can report fewer bytes than asked for; a
  // short value is refused and not half-used.
  if (!OperationSucceeded(notification->GetFixedValue(u"DetectionID", &value, &size)) || size != sizeof(value)) {
    return 0;
  }
  return value;
}

// On refusal `copy` is left untouched, and on success `present` stays unset for the caller to
// mark.
bool TakeHeldClipboardCopy(OperationClipboardCopy& copy, bool confidentialOnly) {
  const ClipboardState state = ReadClipboardState();
  if (state.held == 0 || (confidentialOnly && state.confidential == 0)) return false;
  copy.sourceImagePath = state.sourceImagePath;
  copy.sourceProcessKey = state.sourceProcessKey;
  copy.sourceThreadKey = state.sourceThreadKey;
  copy.dataSize = state.dataSize;
  copy.recordText = state.recordText;
  return true;
}

COperationInfoDetectionBase::~COperationInfoDetectionBase() {
  if (m_ownDataControlRecord != nullptr) {
    // The record is the operation's own, never a table's: it is freed here
    // and the link cleared before the base would release it to a table.
    if (GetDataControlRecord() == m_ownDataControlRecord) SetDataControlRecord(nullptr, false);
    TheOperationServices().FreeOwnDataControlRecord(m_ownDataControlRecord);
    m_ownDataControlRecord = nullptr;
  }
}

// With kAntiExploitCode, a DetectionID other than kAntiExploitCodeDetection, or none at all (read
// as 0), returns before any event is created.
uint32_t COperationInfoDetectionBase::CreateDetectionEvent(HostNotification* notification, uint32_t code) {
  if (code == kAntiExploitCode && ReadDetectionIdValue(notification) != kAntiExploitCodeDetection) {
    return kOperationNoEvent;
  }
  AdoptEvent(CreateEventForCode(notification, code));
  CEventBase* event = GetEvent();
  // An excluded event stays adopted by the operation; only the result marks it as not reported.
  if (event == nullptr || event->IsExcluded()) return kOperationNoEvent;
  if (GetKind() == kOperationTypeExploitHeuristicHook &&
      ReadDetectionIdValue(notification) == kRefusedHeuristicHookDetection) {
    return kOperationNoEvent;
  }
  return 0;
}

// The steps after the event: the kind's fill, the detection, no write-back,
// the event time and the file records. `skipObject` names the kinds that
// resolve only the acting process's record.
namespace {

// A failed kind fill is returned only after the detection code is set and write-back is cleared,
// so even a failed operation carries both.
uint32_t FinishDetectionInit(COperationInfoDetectionBase& operation, HostNotification* notification,
                             std::initializer_list<uint32_t> skipObject) {
  const uint32_t kind = operation.GetKind();
  uint32_t status = 0;
  if (kind == kOperationTypeCreateRemoteThread) status = FillTargetProcessLink(operation);
  if (kind == kOperationTypeClipboardPaste) status = operation.FillClipboardPaste();
  operation.SetDetectionCode(ReadDetectionIdValue(notification));
  // A detection's records are read, never written back.
  operation.ClearObjectWriteBack();
  operation.ClearProcessWriteBack();
  if (!OperationSucceeded(status)) return status;
  operation.SetEventTime(0);
  // A paste with no acting process key skips the process record and resolves only the object
  // record.
  if (kind == kOperationTypeClipboardPaste && operation.GetEvent()->GetProcessKey() == 0) {
    return operation.ResolveObjectRecord();
  }
  status = operation.ResolveProcessRecord();
  if (!OperationSucceeded(status)) return status;
  // For example, a MITRE command kind stops here for the injector, with only the process record,
  // but the anti-exploit operation goes on to resolve its object record.
  if (std::find(skipObject.begin(), skipObject.end(), kind) != skipObject.end()) return status;
  return operation.ResolveObjectRecord();
}

}  // namespace

uint32_t COperationInfoInyector::Init(HostNotification* notification, uint32_t code) {
  const uint32_t status = CreateDetectionEvent(notification, code);
  if (!OperationSucceeded(status)) return status;
  return FinishDetectionInit(*this, notification, {kOperationTypeMitreExploit, kOperationTypeMitreCmd});
}

uint32_t COperationInfoAntiExploit::Init(HostNotification* notification, uint32_t code) {
  const uint32_t status = CreateDetectionEvent(notification, code);
  if (!OperationSucceeded(status)) return status;
  return FinishDetectionInit(*this, notification, {kOperationTypeMitreExploit});
}

uint32_t COperationInfoDetectionBase::FillClipboardPaste() {
  // Both refusals return kOperationNotHandled, which FinishDetectionInit hands back as Init's
  // result.
  if (!ClipboardControlOn()) return kOperationNotHandled;
  OperationClipboardCopy copy;
  if (!TakeHeldClipboardCopy(copy, PastesOnlyConfidentialCopies())) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceNotBuilt,
                             "paste without a clipboard copy to follow");
    return kOperationNotHandled;
  }
  // ActClipboardPaste reports nothing while `present` is 0.
  copy.present = 1;
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceNotBuilt,
                           "paste of a copy by {}: {}", copy.sourceImagePath, copy.recordText);
  TakeClipboardCopy(std::move(copy));
  return 0;
}

uint32_t COperationInfoDetectionBase::ActClipboardPaste() {
  const OperationClipboardCopy* copy = GetClipboardCopy();
  CEventBase* event = GetEvent();
  if (copy == nullptr || copy->present == 0 || event == nullptr) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceNotBuilt,
                             "paste without a clipboard copy: nothing to report");
    return 0;
  }
  // The paste is reported as the copying process's.
  event->SetPath(copy->sourceImagePath);
  // Clears the canonical paths so that none derived from the pasting process's path remain beside
  // the copier's path.
  ClearCanonicalPaths();
  event->SetProcessKey(copy->sourceProcessKey);
  event->SetThreadKey(copy->sourceThreadKey);
  // Both records are resolved again for the new keys, and their statuses are ignored.
  ResolveProcessRecord();
  ResolveObjectRecord();
  // The text is cut to RecordTextUnits code units: a 150-unit text keeps 99 units in the
  // injector's record and 100 in the anti-exploit one.
  const std::u16string_view text =
      std::u16string_view(copy->recordText).substr(0, std::min(copy->recordText.size(), RecordTextUnits()));
  DataControlRecord* record = TheOperationServices().MakeOwnDataControlRecord(kPasteRecordFlags, text);
  if (record != nullptr) {
    OperationServices& services = TheOperationServices();
    // A record held from a table is released unchanged and an earlier own record is freed, so a
    // repeated call replaces the own record without leaking it. If MakeOwnDataControlRecord fails,
    // the held record stays.
    if (DataControlRecord* held = GetDataControlRecord(); held != nullptr && held != m_ownDataControlRecord) {
      services.ReleaseDataControlRecord(held, kRecordUnchanged);
    }
    if (m_ownDataControlRecord != nullptr) services.FreeOwnDataControlRecord(m_ownDataControlRecord);
    m_ownDataControlRecord = record;
    SetDataControlRecord(record, false);
  }
  // The classification is set even when no record could be made.
  SetClassification(kClassificationClipboardPaste);
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceNotBuilt,
                           "paste reported: image {} target {} text {}", event->GetImagePath(), event->GetTargetPath(),
                           copy->recordText);
  return 0;
}

}  // namespace Vexo::Controller
