/*
 * Handles three host antivirus notifications: each handler builds an operation from the
 * notification, decides what to write back into it, and hands the operation to the log, to a queue
 * or to the controller's pre/post list. OnAvNotification records results and may mark a written
 * executable as a finding. OnAvOneTimeResult completes analysis for a one-time verdict.
 * OnAvTimedNotification answers a timed request, may arm a deny on timeout, and then queues the
 * operation. Each handler creates its operation with one reference and releases it before
 * returning.
 */
#include "controller/core/antivirus_handlers.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "controller/core/antivirus_lists.h"
#include "controller/core/controller_analysis_environment.h"
#include "controller/core/controller_object.h"
#include "controller/core/dispatch_trace.h"
#include "controller/core/event_kind_mapping.h"
#include "controller/core/library_state.h"
#include "controller/core/notification_dispatch.h"
#include "controller/core/operation_analysis.h"
#include "controller/core/process_state_updates.h"
#include "controller/events/notification_reads.h"
#include "controller/log/log_accessors.h"
#include "controller/operations/operation_av.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/block_unknown_settings.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/config/classification_sets.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/path_drive_type.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "framework/config_access.h"
#include "hostapi/notification.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

enum AntivirusHandlerTrace : uint32_t {
  kTraceAvHandler = 170,
  kTraceAvSeam = 171,
};

constexpr uint32_t kAnalysisTypeNothingWanted = 20;
constexpr uint32_t kAnalysisTypeReanalyse = 23;
constexpr uint32_t kAnalysisTypesForTimeout[] = {1, 5, 12, 19, 23};
constexpr uint32_t kItemMonitoringMode = 0x01012009;
constexpr uint32_t kItemNoPeRouting = 0x01012018;
constexpr uint32_t kItemAllowAll = 0x04009079;
constexpr uint32_t kKindCreateProcess = 0;
constexpr uint32_t kKindPeCreated = 1;
constexpr uint32_t kKindPeModified = 2;
constexpr uint32_t kKindLibraryLoaded = 3;
constexpr uint32_t kKindOpenOnAccess = 64;
constexpr uint32_t kKindNone = 556;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kPendingHashDetection = 0x194897F;
constexpr uint32_t kWrittenFindingDetection = 0x18FDEF2;
constexpr uint32_t kFindingClassification = 16;
constexpr uint32_t kFindingReason = 26;
constexpr uint32_t kDeepHardeningDetection = 0x1912EA4;
constexpr uint32_t kResponseAllow = 4;
constexpr uint32_t kResponseDeny = 5;
constexpr uint64_t kOperationFlagTimeoutAnswer = 0x0000001000000000ull;   // bit 36
constexpr uint64_t kOperationFlagStateKept = 0x0000000400000000ull;       // bit 34
constexpr uint64_t kRecordFlagTrustedImage = 0x0000004000000000ull;       // bit 38
constexpr double kProcessTimeoutWindowSeconds = 180.0;
constexpr double kImageTimeoutWindowSeconds = 30.0;

// The controller the antivirus operations reach while it lives.
class ControllerListHooks final : public AntivirusListHooks {
 public:
  void MatchPostOperation(COperationInfoBase* post) override {
    // The controller pointer is loaded once into a local, so a concurrent detach cannot null it
    // between the test and the call. A detached controller, or one without the list, makes each
    // hook do nothing.
    if (COrlendaController* controller = m_controller.load(); controller != nullptr && controller->PrePosList()) {
      controller->PrePosList()->MatchPostOperation(post);
    }
  }
  void FindQueuedByMd5(COperationInfoBase* operation) override {
    if (COrlendaController* controller = m_controller.load(); controller != nullptr && controller->Md5List()) {
      controller->Md5List()->FindQueuedByMd5(operation);
    }
  }
  std::atomic<COrlendaController*> m_controller{nullptr};
};

ControllerListHooks& ListHooks() {
  static ControllerListHooks hooks;
  return hooks;
}

void TraceAv(const char* what, uint32_t code, uint32_t kind) {
  CoreTrace().Message(kCoreTraceDispatch, Os::kTraceLevelVerbose, kTraceAvHandler, "{} of {}: kind {}", what,
                      Os::Hex(code), kind);
}

void TraceAvSeam(const char* what) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelVerbose, kTraceAvSeam, "{}: not built yet; nothing done", what);
}

uint32_t ReadAnalysisType(HostNotification* notification) {
  uint32_t type = 0;
  // A missing notification or an unreadable field reads as 0.
  if (notification != nullptr && !ReadFixedExact(notification, u"AnalysisType", type)) type = 0;
  return type;
}

void WriteNumber(HostNotification* notification, const char16_t* name, uint32_t value) {
  if (notification == nullptr) return;
  HostValueField field{kHostValueNumber32, sizeof(value), &value};
  notification->SetValue(name, &field);
}

void WriteOneTimeResult(HostNotification* notification) {
  if (notification == nullptr) return;
  uint8_t one = 1;
  HostValueField field{kHostValueBool, sizeof(one), &one};
  notification->SetValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT", &field);
}

// Item 0x01012009 as the handlers read it: 1 without a configuration or
// when it cannot be read.
uint32_t MonitoringMode() {
  ControllerLibraryState& library = ControllerLibrary();
  IConfigurable* store = library.configManager != nullptr ? library.configManager->Store() : nullptr;
  uint32_t mode = 1;
  // A non-zero return from GetConfigUIntValue is a failed read. The mode then becomes 1, whatever
  // the call may have written into it.
  if (store == nullptr || GetConfigUIntValue(store, kItemMonitoringMode, &mode) != 0) mode = 1;
  return mode;
}

FileRecord* EffectiveRecord(COperationInfoBase& operation) {
  // The operation's own record is used only when it is both preferred and present; otherwise the
  // object record is used, which may be null.
  if (operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

uint8_t EffectiveState(COperationInfoBase& operation) {
  FileRecord* record = EffectiveRecord(operation);
  // An operation without a record reads as state 0.
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

bool BehaviourSwitchOn(int index) {
  const CBehaviorBase* behavior = ControllerLibrary().behaviorObject.get();
  // A behaviour switch counts only while the global switch is on too.
  return behavior != nullptr && behavior->GlobalSwitch() && behavior->BehaviourSwitch(index);
}

// The finding of a written executable's analysis result (state 0 or 5).
void DecideWrittenFileFinding(COrlendaController& controller, HostNotification* notification,
                              COperationInfoBase& operation) {
  ControllerAnalysisEnvironment environment(controller);
  AnalysisContext context{environment, controller.AnalysisState()};
  // A pending-hash hit on a fixed drive is denied at once, and the flag test below is skipped.
  if (BehaviourSwitchOn(kSwitchBehaviour1007) && ConsumePendingHash(operation)) {
    operation.SetDetection(kPendingHashDetection, kFindingClassification);
    RespondToNotification(context, notification, kResponseDeny, 1, kFindingReason, operation, 0);
    return;
  }
  const uint32_t flags = static_cast<uint32_t>(operation.GetRecordFlags());
  FileRecord* record = EffectiveRecord(operation);
  const bool recordUndetected = record == nullptr || TheOperationServices().FileRecordDetection(record) == 0;
  bool finding = false;
  uint8_t action = 2;
  uint32_t mode = 13;
  // When the switch after kSwitchBehaviour1000 is on and neither the operation nor its record has
  // a detection, either of the two flag bits makes a finding, with action 10 and mode 30.
  // Otherwise both bits are needed, with action 2 and mode 13.
  if (BehaviourSwitchOn(kSwitchBehaviour1000 + 1) && operation.GetDetectionCode() == 0 && recordUndetected) {
    finding = (flags & 0x10) != 0 || (flags & 0x4000000) != 0;
    action = 10;
    mode = 30;
  } else {
    finding = (flags & 0x4000010) == 0x4000010;
  }
  if (!finding) return;
  // The detection is set even when the low byte of the monitoring mode is 0 and no response is
  // sent.
  operation.SetDetection(kWrittenFindingDetection, kFindingClassification);
  if ((MonitoringMode() & 0xFF) != 0) {
    RespondToNotification(context, notification, action, mode, kFindingReason, operation, 0);
  }
}

}  // namespace

void InstallControllerAntivirusHooks(COrlendaController* controller) {
  // The pointer is stored before the hooks are installed, so a hook called right after
  // installation already sees the controller.
  ListHooks().m_controller.store(controller);
  InstallAntivirusListHooks(controller != nullptr ? &ListHooks() : nullptr);
}

bool ConsumePendingHash(COperationInfoBase& operation) {
  PendingHashSet* set = ThePendingHashSet();
  if (set == nullptr) return false;
  FileRecord* record = operation.GetObjectRecord();
  // The own record replaces the object record when it is preferred or when the kind is a
  // file-object kind.
  if (operation.GetOwnRecord() != nullptr &&
      (operation.PrefersOwnRecord() || COperationInfoBase::IsFileObjectKind(static_cast<int32_t>(operation.GetKind())))) {
    record = operation.GetOwnRecord();
  }
  if (record == nullptr) return false;
  const Md5Bytes md5 = TheOperationServices().FileRecordMd5(record);
  if (std::all_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte == 0; })) return false;
  if (!set->Contains(md5)) return false;
  const CEventBase* event = operation.GetEvent();
  const bool fixedDrive = event != nullptr && GetPathDriveType(event->GetTargetPath().c_str()) == kDriveFixed;
  // A hash found in the set is removed even when the drive is not fixed, so it is consumed once.
  // Only a target on a fixed drive answers true.
  set->RemoveHash(md5);
  return fixedDrive;
}

int32_t OnAvNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  // Analysis type 20 returns before any operation is made.
  if (ReadAnalysisType(notification) == kAnalysisTypeNothingWanted) return 0;
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  auto* operation = new COperationInfoAV(eventId, IsImportantEventKind(notification), true);
  const uint32_t status = operation->Init(notification, code);
  // A failed Init or a non-zero decision word ends the operation here: its log entry is committed
  // with false and the reference is dropped.
  if (!OperationSucceeded(status) || operation->GetDecisionWord() != 0) {
    operation->GetEventLogScope().Commit(false);
    operation->Release();
    return 0;
  }
  // The kind's antivirus act rule; its status is not used.
  operation->Act();
  const uint8_t state = EffectiveState(*operation);
  const uint32_t kind = operation->GetKind();
  TraceAv("OnAvNotification", code, kind);
  if (kind == kKindPeCreated || kind == kKindPeModified) {
    CEventBase* event = operation->GetEvent();
    if (event->IsNewFile()) {
      TraceAvSeam("the new-file mark of the path record");
      // A new file turns the event's type into the created-PE kind. The local kind, read above,
      // keeps its first value.
      event->SetOperationType(kKindPeCreated);
    }
    // Only states 0 and 5 of the effective record are examined for a finding.
    if (state == 0 || state == 5) DecideWrittenFileFinding(controller, notification, *operation);
  }
  HandOperationToLog(operation);
  // For states 2, 3, 6 and 7, the process state is refreshed and the update time stamped. This is
  // skipped when the feature for that state is on or the operation carries the state-kept flag
  // (bit 34).
  if (state == 2 || state == 3 || state == 6 || state == 7) {
    if (!IsFeatureEnabledForKind(state) && (operation->GetRecordFlags() & kOperationFlagStateKept) == 0) {
      controller.SetLastStateUpdateTime(Os::SystemUnixTime());
      AddOrUpdateProcessState(*operation);
    }
  }
  operation->Release();
  return 0;
}

int32_t OnAvOneTimeResult(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  // The analysis type is read, but its value is not used here.
  ReadAnalysisType(notification);
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  auto* operation = new COperationInfoAV(eventId, IsImportantEventKind(notification), true);
  uint32_t status = operation->Init(notification, code);
  const uint32_t kind = operation->GetKind();
  TraceAv("OnAvOneTimeResult", code, kind);
  // A failed Init or kind 556 only commits the log entry with false, and status keeps the Init
  // result.
  if (!OperationSucceeded(status) || kind == kKindNone) {
    operation->GetEventLogScope().Commit(false);
  } else {
    const CBehaviorBase* behavior = ControllerLibrary().behaviorObject.get();
    const bool deepHardeningOn = kind == kKindOpenOnAccess && behavior != nullptr && behavior->GlobalSwitch() &&
                                 behavior->BehaviourSwitch(kSwitchRule4) &&
                                 behavior->GetDetectionAction(kDeepHardeningDetection) != 0;
    if (kind == kKindCreateProcess || deepHardeningOn) WriteOneTimeResult(notification);
    bool proceed = true;
    // A fingerprint that does not verify requests a one-time verdict. If that request fails, the
    // installer record and the completion are both skipped.
    if (!operation->VerifyFileFingerprint()) {
      status = operation->RequestOneTimeVerdict();
      proceed = OperationSucceeded(status);
    }
    if (proceed) {
      if (InstallerBookkeeping* installers = controller.Installers(); installers != nullptr) {
        installers->RecordInstallerProcess(*operation);
      }
      status = static_cast<uint32_t>(CompleteAnalyzedOperation(controller, notification, operation, true));
    }
  }
  operation->Release();
  // kOperationNotHandled reads as 0 to the host, and any other status passes through unchanged.
  return status == kOperationNotHandled ? 0 : static_cast<int32_t>(status);
}

int32_t OnAvTimedNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  uint32_t answer = 0;
  const uint32_t mode = MonitoringMode();
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  auto* operation = new COperationInfoBase(eventId, IsImportantEventKind(notification), true);
  const uint32_t status = operation->Init(notification, code);
  uint32_t analysisType = ReadAnalysisType(notification);
  // A failed Init counts as handled, so the host gets the allow answer and nothing is queued.
  bool handled = !OperationSucceeded(status);
  // Kept by a queue or by the pre/post list: logged (or dropped) there.
  bool passedOn = false;
  CEventBase* event = operation->GetEvent();
  // Without an event there is nothing to keep: the notification is let go.
  if (event == nullptr) handled = true;
  const uint32_t kind = operation->GetKind();
  TraceAv("OnAvTimedNotification", code, kind);

  if (analysisType == kAnalysisTypeNothingWanted) {
    handled = true;
  } else if (!handled) {
    if (kind == kKindLibraryLoaded) {
      if (IdValueMap* map = TheIdValueMap(); map != nullptr) {
        FileUid uid{};
        const uint64_t pathHash = operation->GetPathHash();
        // An identity is stored only when the UID computes and the map holds nothing yet for the
        // path hash, so an existing entry is never replaced.
        if (ComputeFileUid(event->GetUserToken(), event->GetTargetPath(), uid) == 0 && !map->Contains(pathHash)) {
          FileFingerprint identity{};
          // The UID words are packed low byte first: uid[0] = 0x04030201 fills identity[0..3] with
          // 01 02 03 04.
          for (size_t word = 0; word < uid.size(); ++word) {
            for (size_t shift = 0; shift < 4; ++shift) {
              identity[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
            }
          }
          if (std::any_of(identity.begin(), identity.end(), [](uint8_t byte) { return byte != 0; })) {
            map->Put(pathHash, identity);
          }
        }
      }
    } else if (kind == kKindPeCreated || kind == kKindPeModified) {
      // PE writes go to a queue unless routing is turned off in the configuration or the queues
      // have stopped. A routed operation counts as handled and is logged by its queue.
      if (!GetConfigBoolOr(kItemNoPeRouting, false) && !controller.QueuesStopped() &&
          RouteOperationToQueue(controller, operation)) {
        handled = true;
        passedOn = true;
      }
    } else if (kind == kKindOpenOnAccess) {
      // An open by an image whose path ends in \searchprotocolhost.exe, in any case, is let go.
      // Any other open is rewritten to analysis type 23, which is in the timeout list below.
      if (EndsWithNoCase(event->GetImagePath(), u"\\searchprotocolhost.exe")) {
        handled = true;
      } else {
        WriteNumber(notification, u"AnalysisType", kAnalysisTypeReanalyse);
        analysisType = kAnalysisTypeReanalyse;
      }
    }
  }
  // The engine's answer-now request is a value of the inner event the
  // antivirus events do not carry yet: the controller never answers itself
  // here.
  if (handled) {
    answer = kResponseAllow;
  } else {
    // Only process creations and library loads can get a deny on timeout, and only when the mode's
    // low byte is non-zero, allow-all is off, and the analysis type is in the list.
    const bool timeoutCandidate =
        (kind == kKindCreateProcess || kind == kKindLibraryLoaded) && (mode & 0xFF) != 0 &&
        !GetConfigBoolOr(kItemAllowAll, false) &&
        std::find(std::begin(kAnalysisTypesForTimeout), std::end(kAnalysisTypesForTimeout), analysisType) !=
            std::end(kAnalysisTypesForTimeout);
    const int64_t last = controller.LastStateUpdateTime();
    // A stamp of 0 skips the whole timeout test.
    if (timeoutCandidate && last != 0) {
      const double seconds = static_cast<double>(Os::SystemUnixTime() - last);
      // Example: an update 100 s ago is inside the 180 s process window but outside the 30 s image
      // window. Being under 180 s, it also leaves the stamp alone.
      const double window = kind == kKindCreateProcess ? kProcessTimeoutWindowSeconds : kImageTimeoutWindowSeconds;
      if (seconds < window) {
        OperationServices& services = TheOperationServices();
        bool answerOnTimeout = true;
        FileRecord* image = nullptr;
        uint8_t found = 0;
        if (OperationSucceeded(operation->FindFileRecordForPath(operation->GetProcessImagePath(), &image, &found, 1)) &&
            image != nullptr) {
          // Three tests each cancel the deny on timeout: a trusted process image, an object
          // accepted by the trust evaluation, or a found target record matching classification set
          // A. Each record found is released right after its test.
          if ((services.FileRecordFlags(image) & kRecordFlagTrustedImage) != 0) answerOnTimeout = false;
          services.ReleaseFileRecord(image, 0);
        }
        if (answerOnTimeout) {
          ControllerAnalysisEnvironment environment(controller);
          AnalysisContext context{environment, controller.AnalysisState()};
          if (EvaluateObjectTrust(context, *operation)) answerOnTimeout = false;
        }
        if (answerOnTimeout) {
          FileRecord* target = nullptr;
          found = 0;
          if (OperationSucceeded(operation->FindFileRecordForPath(event->GetTargetPath(), &target, &found, 1)) &&
              target != nullptr) {
            if (found != 0 && MatchesClassificationSetA(services.FileRecordState(target),
                                                        static_cast<uint32_t>(services.FileRecordFlags(target)))) {
              answerOnTimeout = false;
            }
            services.ReleaseFileRecord(target, 0);
          }
        }
        if (answerOnTimeout) {
          // The notification gets a deny as its timeout response, and bit 36 on the operation
          // records that one was given.
          WriteNumber(notification, u"ResponseOnTimeout", kResponseDeny);
          operation->SetOperationFlags(kOperationFlagTimeoutAnswer);
        }
      } else if (seconds > kProcessTimeoutWindowSeconds) {
        // Past 180 s the stamp is reset to 0, so later notifications skip this test until a state
        // update sets the stamp again.
        controller.SetLastStateUpdateTime(0);
      }
    }
    bool pendingReboot = false;
    if (controller.HasPendingReboots() && event != nullptr && !event->GetTargetPath().empty()) {
      uint32_t rebootStatus = 0;
      // The lookup uses the lowercased target path. A pending reboot keeps the operation off the
      // pre/post list.
      pendingReboot = controller.FindPendingReboot(ProcessLocale::ToLower(event->GetTargetPath()), &rebootStatus);
    }
    if (!pendingReboot && !controller.QueuesStopped() && controller.PrePosList() != nullptr) {
      // passedOn follows PushLimited, so a refused push leaves logging to this handler.
      passedOn = controller.PrePosList()->PushLimited(operation, false);
    }
  }
  // The response is always written: 4 (allow) when handled, otherwise 0.
  WriteNumber(notification, u"Response", answer);
  // One-time results are written only for an operation with an event that is not discarded. They
  // are always written for process creation, and for opens only when the block-unknown settings
  // name the process as a script host.
  if (event != nullptr && !operation->IsDiscarded()) {
    if (kind == kKindCreateProcess) {
      WriteOneTimeResult(notification);
    } else if (kind == kKindOpenOnAccess) {
      const BlockUnknownSettings* settings = TheBlockUnknownSettings();
      if (settings != nullptr && settings->IsFileScriptHost(operation->GetCanonicalProcessPath(false))) {
        WriteOneTimeResult(notification);
      } else {
        TraceAvSeam("the recent-file test of the opened file's path record");
      }
    }
  }
  // An operation kept by a queue or the list is logged there; otherwise its log entry is committed
  // with false here.
  if (!passedOn) operation->GetEventLogScope().Commit(false);
  operation->Release();
  return status == kOperationNotHandled ? 0 : static_cast<int32_t>(status);
}

}  // namespace Vexo::Controller
