/*
 * Handles the antivirus engine's notifications. Each handler builds an operation from the
 * notification, initialises it, decides what to do with it and releases its own reference before
 * returning. OnAvNotification takes an analysis result: it may set a finding on a written
 * executable, hands the operation to the log and may refresh the process state. OnAvOneTimeResult
 * completes an operation once its fingerprint is verified or a one-time verdict is obtained.
 * OnAvTimedNotification hands the pre-operation to AnswerPreAnalysis, which answers at once,
 * routes the operation to a queue, keeps it in the pre/post list for its post notification, or
 * lets it go. The event log scope is committed here only when nothing else has taken the
 * operation. A process-wide hooks object holds the controller pointer, so the list operations
 * reach the controller's lists only while it is installed.
 */
#include "controller/core/dispatch/antivirus_handlers.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "controller/core/queues/antivirus_lists.h"
#include "controller/core/dispatch/controller_analysis_environment.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/dispatch_trace.h"
#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/records/process_state_updates.h"
#include "controller/events/notification_reads.h"
#include "controller/log/log_accessors.h"
#include "controller/operations/antivirus_start_rules.h"
#include "controller/operations/operation_av.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/rules/block_unknown_settings.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/config/classification_sets.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/path_drive_type.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

enum AvHandlerAntivirusHandlerTrace : uint32_t {
  kTraceAvHandler = 170,
};

constexpr uint32_t kAvHandlerAnalysisTypeNothingWanted = 20;
constexpr uint32_t kAvHandlerAnalysisTypeReanalyse = 23;
// Analysis types for which a process start or library load may get a deny answer on timeout,
// provided it comes shortly after a process-state update.
constexpr uint32_t kAvHandlerAnalysisTypesForTimeout[] = {1, 5, 12, 19, 23};
constexpr uint32_t kAvHandlerItemMonitoringMode = 0x01012009;
constexpr uint32_t kAvHandlerItemNoPeRouting = 0x01012018;
constexpr uint32_t kAvHandlerItemAllowAll = 0x04009079;
constexpr uint32_t kAvHandlerDriveFixed = 3;
constexpr uint32_t kAvHandlerPendingHashDetection = 0x194897F;
constexpr uint32_t kAvHandlerWrittenFindingDetection = 0x18FDEF2;
constexpr uint32_t kAvHandlerFindingClassification = 16;
constexpr uint32_t kAvHandlerFindingReason = 26;
constexpr uint32_t kAvHandlerDeepHardeningDetection = 0x1912EA4;
constexpr uint32_t kAvHandlerResponseAllow = 4;
constexpr uint32_t kAvHandlerResponseDeny = 5;
// The controller's own answer to a pre-analysis: its log actions, detection
// and classification, and the state override it forces.
constexpr uint32_t kAvHandlerAnswerNowAllowAction = 37;
constexpr uint32_t kAvHandlerAnswerNowDenyAction = 14;
constexpr uint32_t kAvHandlerAnswerNowDetection = 0x176204C;
constexpr uint32_t kAvHandlerAnswerNowClassification = 10;
constexpr uint8_t kAvHandlerAnswerNowStateOverride = 4;
// Set on an operation whose process state must not be refreshed: OnAvNotification skips
// AddOrUpdateProcessState when it is set.
constexpr uint64_t kAvHandlerOperationFlagStateKept = 0x0000000400000000ull;  // bit 34
// An image record with this bit keeps AnswerPreAnalysis from writing the deny-on-timeout answer.
constexpr uint64_t kAvHandlerRecordFlagTrustedImage = 0x0000004000000000ull;  // bit 38
// Time since the last process-state update within which a process start may be answered on
// timeout. Beyond it, the stored update time is reset to 0.
constexpr double kAvHandlerProcessTimeoutWindowSeconds = 180.0;
// The shorter window used for library loads. A load between 30 and 180 seconds after the update
// gets no timeout answer, and the stored time is kept.
constexpr double kAvHandlerImageTimeoutWindowSeconds = 30.0;

// The controller the antivirus operations reach while it lives.
class AvHandlerControllerListHooks final : public AntivirusListHooks {
 public:
  // The pointer is read once, so the test and the call see the same controller. Without a
  // controller or a pre/post list, the post operation is not matched.
  void MatchPostOperation(COperationInfoBase* post) override {
    if (COrlendaController* controller = m_controller.load(); controller != nullptr && controller->PrePosList()) {
      controller->PrePosList()->MatchPostOperation(post);
    }
  }
  // Same pattern as MatchPostOperation, forwarding to the MD5 list.
  void FindQueuedByMd5(COperationInfoBase* operation) override {
    if (COrlendaController* controller = m_controller.load(); controller != nullptr && controller->Md5List()) {
      controller->Md5List()->FindQueuedByMd5(operation);
    }
  }
  // Atomic, so installation and the hook calls can run on different threads without a data race on
  // the pointer.
  std::atomic<COrlendaController*> m_controller{nullptr};
};

// A function-local static lives until the process ends, so the pointer given to
// InstallAntivirusListHooks stays valid after installation.
AvHandlerControllerListHooks& AvHandlerListHooks() {
  static AvHandlerControllerListHooks hooks;
  return hooks;
}

void AvHandlerTraceAv(const char* what, uint32_t code, uint32_t kind) {
  CoreTrace().Message(kCoreTraceDispatch, Os::kTraceLevelVerbose, kTraceAvHandler, "{} of {}: kind {}", what,
                      Os::Hex(code), kind);
}

uint32_t AvHandlerReadAnalysisType(HostNotification* notification) {
  uint32_t type = 0;
  // A failed or inexact read resets the type to 0, so a partly written value is never used. A null
  // notification also gives 0.
  if (notification != nullptr && !ReadFixedExact(notification, u"AnalysisType", type)) type = 0;
  return type;
}

// Writes a 32-bit number field into the notification; it does nothing on a null notification.
void AvHandlerWriteNumber(HostNotification* notification, const char16_t* name, uint32_t value) {
  if (notification == nullptr) return;
  HostValueField field{kHostValueNumber32, sizeof(value), &value};
  notification->SetValue(name, &field);
}

// Sets the boolean one-time-result field to 1, which tells the engine it gets a one-time result.
void AvHandlerWriteOneTimeResult(HostNotification* notification) {
  if (notification == nullptr) return;
  uint8_t one = 1;
  HostValueField field{kHostValueBool, sizeof(one), &one};
  notification->SetValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT", &field);
}

// Item 0x01012009 as the handlers read it: 1 without a configuration or
// when it cannot be read.
uint32_t AvHandlerMonitoringMode() {
  ControllerLibraryState& library = ControllerLibrary();
  IConfigurable* store = library.configManager != nullptr ? library.configManager->Store() : nullptr;
  uint32_t mode = 1;
  // A non-zero status from GetConfigUIntValue is a failed read. The default of 1 is restored in
  // case the failed call wrote into `mode`.
  if (store == nullptr || GetConfigUIntValue(store, kAvHandlerItemMonitoringMode, &mode) != 0) mode = 1;
  return mode;
}

// The operation's own record when it prefers it and has one, otherwise its object record, which
// may be null.
FileRecord* AvHandlerEffectiveRecord(COperationInfoBase& operation) {
  if (operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

uint8_t AvHandlerEffectiveState(COperationInfoBase& operation) {
  FileRecord* record = AvHandlerEffectiveRecord(operation);
  // An operation with no record reads as state 0. The caller treats that like a real state 0, so
  // the written-file finding is still considered.
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

bool AvHandlerBehaviourSwitchOn(int index) {
  const CBehaviorBase* behaviour = ControllerLibrary().behaviourObject.get();
  // Both the behaviour object's global switch and the indexed switch must be on. Without a
  // behaviour object the answer is false.
  return behaviour != nullptr && behaviour->GlobalSwitch() && behaviour->BehaviourSwitch(index);
}

// The finding of a written executable's analysis result (state 0 or 5).
void AvHandlerDecideWrittenFileFinding(COrlendaController& controller, HostNotification* notification,
                                       COperationInfoBase& operation) {
  // The context refers to this stack environment, so it must not be kept past this call.
  ControllerAnalysisEnvironment environment(controller);
  AnalysisContext context{environment, controller.AnalysisState()};
  // The pending-hash test comes first and ends the decision: a consumed hash is denied with
  // response 5 and its own detection. ConsumePendingHash removes the hash even when it returns
  // false.
  if (AvHandlerBehaviourSwitchOn(kSwitchBehaviour1007) && ConsumePendingHash(operation)) {
    operation.SetDetection(kAvHandlerPendingHashDetection, kAvHandlerFindingClassification);
    RespondToNotification(context, notification, kAvHandlerResponseDeny, 1, kAvHandlerFindingReason, operation, 0);
    return;
  }
  // Only the low 32 bits of the record flags are tested below.
  const uint32_t flags = static_cast<uint32_t>(operation.GetRecordFlags());
  FileRecord* record = AvHandlerEffectiveRecord(operation);
  const bool recordUndetected = record == nullptr || TheOperationServices().FileRecordDetection(record) == 0;
  bool finding = false;
  uint8_t action = 2;
  uint32_t mode = 13;
  // With switch 1001 on and no detection on either the operation or its record, either bit 0x10 or
  // bit 0x4000000 is enough, answered with action 10, mode 30. Otherwise both bits are needed,
  // with action 2, mode 13. For example, flags 0x10 alone give a finding only on the first path.
  if (AvHandlerBehaviourSwitchOn(kSwitchBehaviour1000 + 1) && operation.GetDetectionCode() == 0 && recordUndetected) {
    finding = (flags & 0x10) != 0 || (flags & 0x4000000) != 0;
    action = 10;
    mode = 30;
  } else {
    finding = (flags & 0x4000010) == 0x4000010;
  }
  if (!finding) return;
  // The detection is recorded even when the monitoring mode below suppresses the response.
  operation.SetDetection(kAvHandlerWrittenFindingDetection, kAvHandlerFindingClassification);
  // A monitoring mode whose low byte is 0 leaves the notification unanswered here.
  if ((AvHandlerMonitoringMode() & 0xFF) != 0) {
    RespondToNotification(context, notification, action, mode, kAvHandlerFindingReason, operation, 0);
  }
}

}  // namespace

// On install, the pointer is stored before the hooks go live, so the first hook call sees the
// controller. On a null controller, the pointer is cleared first, so a hook call made before
// uninstalling finds null and does nothing.
void InstallControllerAntivirusHooks(COrlendaController* controller) {
  AvHandlerListHooks().m_controller.store(controller);
  InstallAntivirusListHooks(controller != nullptr ? &AvHandlerListHooks() : nullptr);
}

bool ConsumePendingHash(COperationInfoBase& operation) {
  PendingHashSet* set = ThePendingHashSet();
  if (set == nullptr) return false;
  FileRecord* record = operation.GetObjectRecord();
  // The own record replaces the object record only when it stands for the object.
  if (operation.GetOwnRecord() != nullptr && OwnRecordStandsForObject(operation)) {
    record = operation.GetOwnRecord();
  }
  if (record == nullptr) return false;
  const Md5Bytes md5 = TheOperationServices().FileRecordMd5(record);
  // An all-zero MD5 is never looked up, so it never counts as pending.
  if (std::all_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte == 0; })) return false;
  if (!set->Contains(md5)) return false;
  const CEventBase* event = operation.GetEvent();
  // The drive type is taken before the hash is removed, and the removal does not depend on it. A
  // pending hash of a file on a non-fixed drive is therefore consumed without a finding.
  const bool fixedDrive = event != nullptr && GetPathDriveType(event->GetTargetPath().c_str()) == kAvHandlerDriveFixed;
  set->RemoveHash(md5);
  return fixedDrive;
}

uint32_t AnswerPreAnalysisAtOnce(COrlendaController& controller, AnalysisContext& context,
                                 COperationInfoBase& operation, bool& completed) {
  completed = false;
  // A servicing process gets allow at once. No log field, detection or completion is touched, and
  // `completed` stays false.
  if (IsServicingProcess(operation)) return kAvHandlerResponseAllow;
  const uint8_t state = AvHandlerEffectiveState(operation);
  bool allowAll = false;
  uint32_t answer = kAvHandlerResponseDeny;
  // A failed read of the allow-all item counts as off and takes the deny path.
  if (context.environment.ReadBool(kAvHandlerItemAllowAll, allowAll) && allowAll) {
    answer = kAvHandlerResponseAllow;
    operation.SetLogAction(kAvHandlerAnswerNowAllowAction);
    operation.SetLogState(state);
    // The sub-code is -1 on the allow path and 0 on the deny path.
    operation.SetLogSubCode(-1);
  } else {
    operation.SetLogAction(kAvHandlerAnswerNowDenyAction);
    operation.SetLogState(state);
    // The user is told; what the alert leaves is not used.
    uint32_t userCode = kAvHandlerResponseDeny;
    int32_t userSubCode = -1;
    // The alert is raised with the deny answer. The code and sub-code it returns are discarded, so
    // the user's reply does not change the answer of 5.
    MaybeAskUser(context, kAvHandlerResponseDeny, operation, userCode, userSubCode, 0);
    operation.SetLogSubCode(0);
    operation.SetDataControlAction(kAvHandlerResponseDeny);
  }
  operation.SetDetection(kAvHandlerAnswerNowDetection, kAvHandlerAnswerNowClassification);
  operation.SetStateOverride(kAvHandlerAnswerNowStateOverride);
  // The operation is completed here with status 0. AnswerPreAnalysis passes its `passedOn` as
  // `completed`, so it does not commit the log scope a second time.
  CompletionTail(controller, &operation, 0, CompletionForm::Plain);
  completed = true;
  return answer;
}

int32_t OnAvNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  // A notification that wants nothing returns before any operation is built.
  if (AvHandlerReadAnalysisType(notification) == kAvHandlerAnalysisTypeNothingWanted) return 0;
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  auto* operation = new COperationInfoAV(eventId, IsImportantEventKind(notification), true);
  const uint32_t status = operation->Init(notification, code);
  // A failed Init or a non-zero decision word ends the handler: the log scope is committed with
  // false, the reference is released and 0 is returned.
  if (!OperationSucceeded(status) || operation->GetDecisionWord() != 0) {
    operation->GetEventLogScope().Commit(false);
    operation->Release();
    return 0;
  }
  // The kind's antivirus act rule; its status is not used.
  operation->Act();
  // The state is read once, after the act. It drives both the written-file finding and the
  // process-state refresh below.
  const uint8_t state = AvHandlerEffectiveState(*operation);
  const uint32_t kind = operation->GetKind();
  AvHandlerTraceAv("OnAvNotification", code, kind);
  if (kind == kOperationTypePeCreated || kind == kOperationTypePeModified) {
    CEventBase* event = operation->GetEvent();
    // A new file's modification is re-typed as a creation, so it is logged as one.
    if (event->IsNewFile()) {
      // A creation: the path record's new-file mark has served.
      if (PathRecord* path = operation->GetPathRecord(); path != nullptr) {
        TheOperationServices().SetPathRecordNewFile(path, 0);
      }
      event->SetOperationType(kOperationTypePeCreated);
    }
    // Only states 0 and 5 are examined for a written-file finding. The finding, if any, is set
    // before the operation goes to the log.
    if (state == 0 || state == 5) AvHandlerDecideWrittenFileFinding(controller, notification, *operation);
  }
  HandOperationToLog(operation);
  // States 2, 3, 6 and 7 refresh the process state, unless the feature is enabled for that state
  // or the operation carries the state-kept flag. The update time stored here opens
  // AnswerPreAnalysis's timeout window.
  if (state == 2 || state == 3 || state == 6 || state == 7) {
    if (!IsFeatureEnabledForKind(state) && (operation->GetRecordFlags() & kAvHandlerOperationFlagStateKept) == 0) {
      controller.SetLastStateUpdateTime(Os::SystemUnixTime());
      AddOrUpdateProcessState(*operation);
    }
  }
  operation->Release();
  // The handler answers 0 whatever was decided.
  return 0;
}

int32_t OnAvOneTimeResult(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  // The analysis type is read but not used here.
  AvHandlerReadAnalysisType(notification);
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  auto* operation = new COperationInfoAV(eventId, IsImportantEventKind(notification), true);
  uint32_t status = operation->Init(notification, code);
  const uint32_t kind = operation->GetKind();
  AvHandlerTraceAv("OnAvOneTimeResult", code, kind);
  // A failed Init or the kind kOperationLast is not completed, only committed with false.
  if (!OperationSucceeded(status) || kind == kOperationLast) {
    operation->GetEventLogScope().Commit(false);
  } else {
    const CBehaviorBase* behaviour = ControllerLibrary().behaviourObject.get();
    // Deep hardening counts only for an on-access file open, with the global switch and rule 4 on
    // and a non-zero action configured for the deep-hardening detection.
    const bool deepHardeningOn = kind == kOperationTypeOpenOnAccessFile && behaviour != nullptr &&
                                 behaviour->GlobalSwitch() && behaviour->BehaviourSwitch(kSwitchRule4) &&
                                 behaviour->GetDetectionAction(kAvHandlerDeepHardeningDetection) != 0;
    // The one-time-result mark is written before the verdict is sought, so it stays even if the
    // verdict request fails.
    if (kind == kOperationTypeCreateProcess || deepHardeningOn) AvHandlerWriteOneTimeResult(notification);
    bool proceed = true;
    // An unverified fingerprint needs a one-time verdict. When the request fails, its status
    // becomes the handler's result and the operation is not completed.
    if (!operation->VerifyFileFingerprint()) {
      status = operation->RequestOneTimeVerdict();
      proceed = OperationSucceeded(status);
    }
    if (proceed) {
      if (InstallerBookkeeping* installers = controller.Installers(); installers != nullptr) {
        installers->RecordInstallerProcess(*operation);
      }
      // The completion's result replaces the status the handler returns.
      status = static_cast<uint32_t>(CompleteAnalyzedOperation(controller, notification, operation, true));
    }
  }
  operation->Release();
  // Only kOperationNotHandled is mapped to 0. A failing Init or verdict status is returned as it
  // is.
  return status == kOperationNotHandled ? 0 : static_cast<int32_t>(status);
}

int32_t OnAvTimedNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  // The monitoring mode is read before the operation is built, and passed on as
  // AnswerPreAnalysis's `mode`.
  const uint32_t mode = AvHandlerMonitoringMode();
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  auto* operation = new COperationInfoBase(eventId, IsImportantEventKind(notification), true);
  const uint32_t status = operation->Init(notification, code);
  AvHandlerTraceAv("OnAvTimedNotification", code, operation->GetKind());
  // AnswerPreAnalysis does not release the operation, so this handler releases its reference
  // afterwards.
  const int32_t result = AnswerPreAnalysis(controller, notification, operation, status, mode);
  operation->Release();
  return result;
}

int32_t AnswerPreAnalysis(COrlendaController& controller, HostNotification* notification, COperationInfoBase* operation,
                          uint32_t status, uint32_t mode) {
  uint32_t answer = 0;
  uint32_t analysisType = AvHandlerReadAnalysisType(notification);
  // A failed Init marks the notification handled, so it is answered with allow and not kept.
  bool handled = !OperationSucceeded(status);
  // Kept by a queue or by the pre/post list: logged (or dropped) there.
  bool passedOn = false;
  CEventBase* event = operation->GetEvent();
  // Without an event there is nothing to keep: the notification is let go.
  if (event == nullptr) handled = true;
  const uint32_t kind = operation->GetKind();
  // The engine asks the controller to answer at once.
  const bool answerNow = event != nullptr && (mode & 0xFF) != 0 && event->IsAnswerNow();
  // A servicing process is answered 4 and nothing more; any other answer at
  // once completes the operation (queued, or acted on and logged).
  const bool servicingAnswer = answerNow && IsServicingProcess(*operation);
  const bool completedByAnswer = answerNow && !servicingAnswer;

  // A notification that wants nothing is allowed even after a successful Init, and skips every
  // per-kind step.
  if (analysisType == kAvHandlerAnalysisTypeNothingWanted) {
    handled = true;
  } else if (!handled) {
    // For a library load, the file's id is stored once per path hash as a byte fingerprint. A path
    // already in the map, or an id that cannot be computed, leaves the map unchanged.
    if (kind == kOperationTypeLibraryLoaded) {
      if (IdValueMap* map = TheIdValueMap(); map != nullptr) {
        FileUid uid{};
        const uint64_t pathHash = operation->GetPathHash();
        if (ComputeFileUid(event->GetUserToken(), event->GetTargetPath(), uid) == 0 && !map->Contains(pathHash)) {
          FileFingerprint identity{};
          // Each id word is split into four bytes, lowest first. A word of 0x11223344 gives bytes
          // 44, 33, 22, 11. The fingerprint must hold four bytes per word.
          for (size_t word = 0; word < uid.size(); ++word) {
            for (size_t shift = 0; shift < 4; ++shift) {
              identity[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
            }
          }
          // An all-zero fingerprint is not stored.
          if (std::any_of(identity.begin(), identity.end(), [](uint8_t byte) { return byte != 0; })) {
            map->Put(pathHash, identity);
          }
        }
      }
    } else if (kind == kOperationTypePeCreated || kind == kOperationTypePeModified) {
      // An operation completed by the answer at once is queued there, once
      // its verdict is set: queued here too, it would be acted on and logged
      // twice. The servicing answer completes nothing, so it is queued here.
      if (!completedByAnswer && !GetConfigBoolOr(kAvHandlerItemNoPeRouting, false) && !controller.QueuesStopped() &&
          RouteOperationToQueue(controller, operation)) {
        // A queue took the operation: the notification is allowed, and the queue owns the log
        // scope.
        handled = true;
        passedOn = true;
      }
    } else if (kind == kOperationTypeOpenOnAccessFile) {
      // Opens by the search protocol host are allowed and not kept.
      if (EndsWithNoCase(event->GetImagePath(), u"\\searchprotocolhost.exe")) {
        handled = true;
      } else {
        // Other on-access opens are rewritten to the reanalyse type. The local copy is kept in
        // step with the value written into the notification.
        AvHandlerWriteNumber(notification, u"AnalysisType", kAvHandlerAnalysisTypeReanalyse);
        analysisType = kAvHandlerAnalysisTypeReanalyse;
      }
    }
  }
  // Whether the engine gets the one-time result, decided before the
  // operation is handed on: a queue or the post notification may act on it
  // from then on.
  bool oneTimeResult = false;
  // A discarded operation, or one without an event, never asks for a one-time result.
  if (event != nullptr && !operation->IsDiscarded()) {
    if (kind == kOperationTypeCreateProcess) {
      oneTimeResult = true;
    } else if (kind == kOperationTypeOpenOnAccessFile) {
      const BlockUnknownSettings* settings = TheBlockUnknownSettings();
      // An on-access open gets a one-time result when the acting process is a script host per the
      // block-unknown settings, or when the target path was recently written.
      oneTimeResult = (settings != nullptr && settings->IsFileScriptHost(operation->GetCanonicalProcessPath(false))) ||
                      IsRecentlyWrittenPath(event->GetTargetPath());
    }
  }
  // Order of answers: servicing gets allow; any other answer-now case is decided by
  // AnswerPreAnalysisAtOnce; handled gets allow; everything else keeps answer 0 and goes down the
  // timeout and list path.
  if (servicingAnswer) {
    answer = kAvHandlerResponseAllow;
  } else if (answerNow) {
    ControllerAnalysisEnvironment environment(controller);
    AnalysisContext context{environment, controller.AnalysisState()};
    // `passedOn` takes the completion flag, so an operation completed at once is not committed
    // again below.
    answer = AnswerPreAnalysisAtOnce(controller, context, *operation, passedOn);
  } else if (handled) {
    answer = kAvHandlerResponseAllow;
  } else {
    // Only process starts and library loads qualify, with the monitoring mode's low byte set,
    // allow-all off and a timeout analysis type.
    const bool timeoutCandidate =
        (kind == kOperationTypeCreateProcess || kind == kOperationTypeLibraryLoaded) && (mode & 0xFF) != 0 &&
        !GetConfigBoolOr(kAvHandlerItemAllowAll, false) &&
        std::find(std::begin(kAvHandlerAnalysisTypesForTimeout), std::end(kAvHandlerAnalysisTypesForTimeout),
                  analysisType) != std::end(kAvHandlerAnalysisTypesForTimeout);
    const int64_t last = controller.LastStateUpdateTime();
    // A stored time of 0 means no recent state update, so no timeout answer is considered.
    if (timeoutCandidate && last != 0) {
      // Example: with the last update 100 seconds ago, a process start (180-second window) is
      // inside its window, while a library load (30) is outside it but keeps the stored time. At
      // 200 seconds, either kind resets the time to 0.
      const double seconds = static_cast<double>(Os::SystemUnixTime() - last);
      const double window = kind == kOperationTypeCreateProcess ? kAvHandlerProcessTimeoutWindowSeconds
                                                                : kAvHandlerImageTimeoutWindowSeconds;
      if (seconds < window) {
        OperationServices& services = TheOperationServices();
        bool answerOnTimeout = true;
        FileRecord* image = nullptr;
        uint8_t found = 0;
        // An acting image whose record has bit 38 set gets no timeout answer. A found record is
        // released either way.
        if (OperationSucceeded(operation->FindFileRecordForPath(operation->GetProcessImagePath(), &image, &found, 1)) &&
            image != nullptr) {
          if ((services.FileRecordFlags(image) & kAvHandlerRecordFlagTrustedImage) != 0) answerOnTimeout = false;
          services.ReleaseFileRecord(image, 0);
        }
        if (answerOnTimeout) {
          ControllerAnalysisEnvironment environment(controller);
          AnalysisContext context{environment, controller.AnalysisState()};
          // An object that EvaluateObjectTrust accepts gets no timeout answer.
          if (EvaluateObjectTrust(context, *operation)) answerOnTimeout = false;
        }
        if (answerOnTimeout) {
          FileRecord* target = nullptr;
          found = 0;
          if (OperationSucceeded(operation->FindFileRecordForPath(event->GetTargetPath(), &target, &found, 1)) &&
              target != nullptr) {
            // A target record that was actually found (not made) and falls in classification set A
            // also gets no timeout answer.
            if (found != 0 && MatchesClassificationSetA(services.FileRecordState(target),
                                                        static_cast<uint32_t>(services.FileRecordFlags(target)))) {
              answerOnTimeout = false;
            }
            services.ReleaseFileRecord(target, 0);
          }
        }
        if (answerOnTimeout) {
          // The engine is told to deny if the analysis times out, and the operation is flagged so
          // that the later decision knows.
          AvHandlerWriteNumber(notification, u"ResponseOnTimeout", kAvHandlerResponseDeny);
          operation->SetOperationFlags(kOperationFlagTimeoutAnswered);
        }
      } else if (seconds > kAvHandlerProcessTimeoutWindowSeconds) {
        controller.SetLastStateUpdateTime(0);
      }
    }
    bool pendingReboot = false;
    // The reboot lookup uses the lower-cased target path. A pending reboot keeps the operation out
    // of the pre/post list, so it is committed below.
    if (controller.HasPendingReboots() && event != nullptr && !event->GetTargetPath().empty()) {
      uint32_t rebootStatus = 0;
      pendingReboot = controller.FindPendingReboot(ProcessLocale::ToLower(event->GetTargetPath()), &rebootStatus);
    }
    if (!pendingReboot && !controller.QueuesStopped() && controller.PrePosList() != nullptr) {
      // The push may refuse the operation. It is then committed here like one that was let go.
      passedOn = controller.PrePosList()->PushLimited(operation, false);
    }
  }
  // The response is written in every case. It is 0 when the operation took the list path.
  AvHandlerWriteNumber(notification, u"Response", answer);
  if (oneTimeResult) AvHandlerWriteOneTimeResult(notification);
  // The log scope is committed here unless a queue, the pre/post list or the completion at once
  // took the operation.
  if (!passedOn) operation->GetEventLogScope().Commit(false);
  return status == kOperationNotHandled ? 0 : static_cast<int32_t>(status);
}

}  // namespace Vexo::Controller
