// The stages of the analysis of one operation.
#include "controller/core/analysis/operation_analysis.h"

#include <algorithm>
#include <atomic>

#include "controller/core/shared/core_trace.h"
#include "controller/core/monitors/network_attack_tracker.h"
#include "controller/core/analysis/protected_file_check.h"
#include "controller/events/event_base.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/operations/spooler_driver_install.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/wildcard_match.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// Trace category passed with every message written through the Trace helper below.
constexpr uint32_t kTraceAnalysis = 60;

// ReadMode defaults this item to 1 when it cannot be read. Value 0 takes the profile path in
// AnalyzeOperation, the rules stage runs only for 1 and 2, and the verdict stage's unknown-program
// path needs 2.
constexpr uint32_t kItemAnalysisMode = 0x01012009;
// Read with a default of 0. The rules and verdict stages branch on whether it is 0 or 1.
constexpr uint32_t kItemSecondMode = 0x0101200A;
// This boolean must read true (default false) before AnalyzeRulesStage checks anything.
constexpr uint32_t kItemRulesStage = 0x0101201E;
// Master item for StateAlertTest. While it is false, the per-state items below are never read.
constexpr uint32_t kItemStateAlerts = 0x03070001;
constexpr uint32_t kItemStateAlert7 = 0x03070004;
constexpr uint32_t kItemStateAlert6 = 0x03070008;
// When this item reads exactly kProfileOverrideValue, the profile counts as overridden. That holds
// both in AnalyzeOperation's mode-0 path and in ApplyCachedVerdict.
constexpr uint32_t kItemProfileOverride = 0x0400905B;
constexpr uint32_t kProfileOverrideValue = 7351;

// If the operation carries this detection after the stages, AnalyzeOperation answers with action
// 5, whichever stage returned.
constexpr uint32_t kDetectionInfected = 0x0194897F;
// Set at level 10 by AnalyzeOperation when IsProcessRuleMatch holds, together with state override
// 4.
constexpr uint32_t kDetectionProcessRule = 0x01283A38;
// This code and the next three, when chosen by the rules stage, give classification 16 instead of
// 10 and a response with action 0.
constexpr uint32_t kDetectionProcessFlag = 0x0190E880;
constexpr uint32_t kDetectionOneTime = 0x0190E881;
constexpr uint32_t kDetectionAutorunKind = 0x0190E882;
constexpr uint32_t kDetectionScriptOnRiskyUnit = 0x01912EA4;
// Given at level 11 by the verdict stage to unknown process and library operations, and by the
// rules stage to ntvdm starts.
constexpr uint32_t kDetectionUnknown = 0x0134A251;
// In ApplyCachedVerdict, a state-3 verdict with this detection turns on the process-creation block
// for every later process creation.
constexpr uint32_t kDetectionCachedBlock = 0x0128036D;
// The event's result value of a 16-bit program started through ntvdm.
constexpr int32_t kEventValueNtvdm = 2007;
// With version rules loaded, detections in [first, first + count) keep a verdict that would
// otherwise be cleared. Count 0x6E is 110 codes, so first + 109 is the last one kept.
constexpr uint32_t kVersionRuleFirst = 0x0160E859;
constexpr uint32_t kVersionRuleCount = 0x6E;
// The host analysis the rules stage asks about the target file.
constexpr uint32_t kRequestTargetAnalysis = 0x13;
constexpr uint32_t kRequestModeFile = 4;

// A record with this flag and both switches on turns state 8 into state 0 (see EightCountsAsNone).
constexpr uint64_t kRecordFlagHasUser = 0x10;
// Only state-2 records with this flag take the profile branches of ApplyCachedVerdict.
constexpr uint64_t kRecordFlagPermanent = 0x40;
// CheckOneTimeResult returns 0 unless the record carries this flag.
constexpr uint64_t kRecordFlagOneTime = 0x02000000;
// Used by the exclusions stage together with IsArmMachine on the acting process.
constexpr uint64_t kRecordFlagArm = 0x08000000;
// A state-0 record with this flag and no user flag is answered with answer-only before any stage
// runs.
constexpr uint64_t kRecordFlagAnswerOnly = 0x20000000;
// Stops AnalyzeOperation from storing lastStateUpdateTime. It also gives a state-3 cached verdict
// sub-code -1.
constexpr uint64_t kRecordFlagNoStateTime = 0x0000000400000000;

// Bit of GetFlagsWord. When set, a trusted target gets no response, the exclusions stage goes on
// only for states 2, 3, 5, 6 and 7, and library loads answer with action 1 rather than 9.
constexpr uint32_t kFlagsWordNoDll = 0x2;
// Set by ApplyCachedVerdict when its reason falls into the profile cases and the profile is not
// overridden.
constexpr uint64_t kOperationFlagProfile = 0x10000;
// An operation already carrying this flag gets kOperationFlagProfile from ApplyCachedVerdict
// whatever the reason.
constexpr uint64_t kOperationFlagNeedsProfile = 0x40000000;
// When set, the exclusions stage returns false at its end, so the rules and verdict stages are
// skipped.
constexpr uint64_t kOperationFlagSkipAnalysis = 0x80000000;
// Set by CheckLoadedLibraryTrust when the loading process's image counts as trusted.
constexpr uint64_t kOperationFlagTrustedLibrary = 0x800;

// Process-wide flags shared by every analysis, hence atomic. ApplyCachedVerdict sets the block
// flag and LookupLogonSession sets the other three. Only ResetAnalysisProcessFlags clears them.
std::atomic<bool> g_processCreationBlock{false};
std::atomic<bool> g_userLogonSeen{false};
std::atomic<bool> g_sessionReady{false};
std::atomic<bool> g_explorerProbed{false};

// Formats the kind in decimal and the value in hex under the analysis category.
void Trace(uint32_t level, const char* text, uint32_t kind, uint32_t value) {
  CoreTrace().Message(kCoreTraceSeams, level, kTraceAnalysis, "analysis: {} (kind {}, value {})", text, kind,
                      Os::Hex(value));
}

// Linear search. The lists passed here hold at most eleven values.
bool OneOf(uint32_t value, std::initializer_list<uint32_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Uses the own record only when the operation prefers it and it exists. Otherwise it uses the
// object record, which may be null. Every Verdict helper except VerdictMd5 picks its record here.
FileRecord* VerdictRecord(COperationInfoBase& operation) {
  if (operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

// Keeps only the low 8 bits: a configured 0x102 reads as 2. The default is returned only when
// ReadU32 fails.
uint8_t ReadMode(AnalysisEnvironment& environment, uint32_t item, uint8_t defaultValue) {
  uint32_t value = 0;
  return environment.ReadU32(item, value) ? static_cast<uint8_t>(value) : defaultValue;
}

bool ReadBoolOr(AnalysisEnvironment& environment, uint32_t item, bool defaultValue) {
  bool value = false;
  return environment.ReadBool(item, value) ? value : defaultValue;
}

// Returns the text after the last backslash, and the whole path when there is none. A trailing
// backslash gives an empty name. Forward slashes are not split.
std::u16string FileNameOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Both must hold. The environment's own defaults return false, so with them state 8 never counts
// as none.
bool SwitchesOn(AnalysisEnvironment& environment) {
  return environment.GlobalSwitch() && environment.Behaviour1000Switch();
}

// State 8 counts as state 0 when the record carries a user and both switches
// are on.
bool EightCountsAsNone(AnalysisEnvironment& environment, uint8_t state, uint64_t flags) {
  // Example: state 8 with flag 0x10 and both switches on counts as none. State 8 without 0x10
  // stays 8.
  return state == 8 && (flags & kRecordFlagHasUser) != 0 && SwitchesOn(environment);
}

// States 0 and 5, and 8 when it counts as none; the switches are the
// analysis environment's.
bool InClassificationSetB(AnalysisEnvironment& environment, uint8_t state, uint64_t flags) {
  // With both switches off, the set is just states 0 and 5.
  return state == 0 || state == 5 || EightCountsAsNone(environment, state, flags);
}

// Reorders arguments for RespondToNotification; extra defaults to 0. Callers branch on whether the
// result is zero.
uint32_t Respond(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                 uint8_t action, uint32_t mode, uint32_t reason, uint32_t extra = 0) {
  return RespondToNotification(context, notification, action, mode, reason, operation, extra);
}

// The value is always 0; only the kind identifies the operation in the trace.
void TraceNoDecision(const char* policy, COperationInfoBase& operation) {
  Trace(Os::kTraceLevelVerbose, policy, operation.GetKind(), 0);
}

}  // namespace

// --- The environment's defaults: nothing configured, nothing known ---

bool AnalysisEnvironment::ReadU32(uint32_t, uint32_t&) { return false; }
// Unread configuration leaves callers on their defaults.
bool AnalysisEnvironment::ReadBool(uint32_t, bool&) { return false; }
// Callers compare this only with 0 (off) and 2 (notify). With this default every detection check
// runs and none notifies.
uint8_t AnalysisEnvironment::DetectionAction(uint32_t) { return 0xFF; }
// -1 means no rule index.
int32_t AnalysisEnvironment::DetectionRuleIndex(uint32_t) { return -1; }
bool AnalysisEnvironment::GlobalSwitch() { return false; }
bool AnalysisEnvironment::Behaviour1000Switch() { return false; }
bool AnalysisEnvironment::NtvdmSwitch() { return false; }
bool AnalysisEnvironment::ShowToUser(bool) { return false; }
bool AnalysisEnvironment::IsMd5Known(const std::array<uint8_t, 16>&) { return false; }
bool AnalysisEnvironment::IsSha256Known(const std::array<uint8_t, 32>&) { return false; }
void AnalysisEnvironment::AddMd5(const std::array<uint8_t, 16>&) {}
bool AnalysisEnvironment::IsOperationFileKnown(COperationInfoBase&) { return false; }
bool AnalysisEnvironment::IsTrustedTarget(const std::u16string&) { return false; }
bool AnalysisEnvironment::IsTrustedPath(const std::u16string&) { return false; }
// With false, AnalyzeOperation's mode-0 path never answers early, and ApplyCachedVerdict starts
// from reason 6.
bool AnalysisEnvironment::UseAnalysisProfile(HostNotification*, bool) { return false; }
// Wall-clock Unix time, stored into the shared context state by AnalyzeOperation.
int64_t AnalysisEnvironment::Time64() { return Os::SystemUnixTime(); }
bool AnalysisEnvironment::VersionRulesLoaded() { return false; }
uint32_t AnalysisEnvironment::MatchFileVersionRules(COperationInfoBase&) { return 0; }
std::unique_ptr<NotificationHandle> AnalysisEnvironment::CreateAlert(uint32_t, bool) { return nullptr; }
uint32_t AnalysisEnvironment::SendAlert(NotificationHandle*, uint32_t, NotificationReplyFunction, void*) {
  // Without alert support, sending reports a fixed nonzero status.
  return 0x8000010B;
}
bool AnalysisEnvironment::ExplorerRuns() { return false; }
bool AnalysisEnvironment::IsServerProduct() { return false; }
// Monotonic time, so LookupLogonSession's threshold cannot be moved by clock changes.
uint64_t AnalysisEnvironment::TickMilliseconds() { return Os::MonotonicMilliseconds(); }

// The rules stage moves to its next check when a hook returns 0. These defaults leave notify and
// extra unchanged.
uint32_t AnalysisEnvironment::EvaluateDeepHardening(COperationInfoBase& operation, uint8_t&, bool&) {
  TraceNoDecision("deep-hardening seam: no decision", operation);
  return 0;
}
uint32_t AnalysisEnvironment::CheckBlockUnknownOperation(COperationInfoBase& operation, bool&) {
  TraceNoDecision("block-unknown seam: no decision", operation);
  return 0;
}
uint32_t AnalysisEnvironment::CheckAutorunRegistryDetection(COperationInfoBase& operation, bool&) {
  TraceNoDecision("autorun-registry seam: no decision", operation);
  return 0;
}
uint32_t AnalysisEnvironment::CheckSpoolerDriverInstall(COperationInfoBase& operation, bool&) {
  // The spooler check's return value is used directly as the detection code.
  return IsSpoolerDriverInstall(operation);
}
uint32_t AnalysisEnvironment::CheckNetworkAttackSource(COperationInfoBase& operation, bool& notify,
                                                       uint32_t& sourceResult) {
  // The tracker is fetched on each call, and the shared pointer keeps it alive while it runs.
  // Without a tracker, the result is 0 and notify and sourceResult are left as they were.
  const std::shared_ptr<NetworkAttackTracker> tracker = TheNetworkAttackTracker();
  return tracker != nullptr ? tracker->CheckOperationSource(&operation, &notify, &sourceResult) : 0;
}
bool AnalysisEnvironment::IsOpenedDocumentInP1Folder(COperationInfoBase& operation) {
  TraceNoDecision("opened-document folder seam (deep-hardening P1): no decision", operation);
  return false;
}
bool AnalysisEnvironment::CheckCommandEndpoints(COperationInfoBase& operation) {
  TraceNoDecision("command endpoints seam: no decision", operation);
  return false;
}
bool AnalysisEnvironment::IsInstallerOperation(COperationInfoBase& operation) {
  TraceNoDecision("installer registry seam: no decision", operation);
  return false;
}
bool AnalysisEnvironment::IsUpdateProcessInvolved(COperationInfoBase& operation) {
  return Vexo::Controller::IsUpdateProcessInvolved(operation);
}
bool AnalysisEnvironment::IsIdentityMd5(const std::array<uint8_t, 16>&) { return false; }
bool AnalysisEnvironment::RequestTargetGoodware(COperationInfoBase& operation) {
  TraceNoDecision("target goodware request seam: no decision", operation);
  return false;
}
bool AnalysisEnvironment::IsProtectedFile(const std::u16string& path, bool& available) {
  // available is filled by IsSystemProtectedFile and tells the caller whether the answer could be
  // determined.
  return IsSystemProtectedFile(path, available);
}
bool AnalysisEnvironment::LogonSessionInteractive(COperationInfoBase&) { return false; }
bool AnalysisEnvironment::IsOtherProductExclusion(COperationInfoBase& operation) {
  TraceNoDecision("other-product exclusion seam: no decision", operation);
  return false;
}

// Readers of the shared flags for code outside this file. Loads use sequentially consistent
// ordering.
bool ProcessCreationBlockFlag() { return g_processCreationBlock.load(); }
bool UserLogonSeenFlag() { return g_userLogonSeen.load(); }
bool SessionReadyFlag() { return g_sessionReady.load(); }
// Also clears the explorer probe, so ExplorerRuns may be asked once more after a reset.
void ResetAnalysisProcessFlags() {
  g_processCreationBlock.store(false);
  g_userLogonSeen.store(false);
  g_sessionReady.store(false);
  g_explorerProbed.store(false);
}

// --- The verdict ---

uint8_t VerdictState(COperationInfoBase& operation) {
  // Without a record the state is 0, which falls into classification set B like an unknown file.
  FileRecord* record = VerdictRecord(operation);
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

// Status 0 without a record.
uint32_t VerdictStatus(COperationInfoBase& operation) {
  FileRecord* record = VerdictRecord(operation);
  return record != nullptr ? TheOperationServices().FileRecordStatus(record) : 0;
}

uint32_t VerdictDetection(COperationInfoBase& operation) {
  // A detection already set on the operation wins. Only 0 falls back to the record's detection.
  if (operation.GetDetectionCode() != 0) return operation.GetDetectionCode();
  FileRecord* record = VerdictRecord(operation);
  return record != nullptr ? TheOperationServices().FileRecordDetection(record) : 0;
}

// Unlike VerdictRecord, this takes the own record whenever OwnRecordStandsForObject holds,
// whatever PrefersOwnRecord says. Without a record it returns a zeroed array.
std::array<uint8_t, 16> VerdictMd5(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  if (operation.GetOwnRecord() != nullptr && OwnRecordStandsForObject(operation)) {
    return services.FileRecordMd5(operation.GetOwnRecord());
  }
  if (operation.GetObjectRecord() != nullptr) return services.FileRecordMd5(operation.GetObjectRecord());
  return {};
}

std::array<uint8_t, 32> VerdictSha256(COperationInfoBase& operation) {
  FileRecord* record = VerdictRecord(operation);
  return record != nullptr ? TheOperationServices().FileRecordSha256(record) : std::array<uint8_t, 32>{};
}

// True only when the master item is on and the state is 7 or 6 with that state's own item on. The
// items are read on every call, not cached.
bool StateAlertTest(AnalysisContext& context, uint8_t state) {
  AnalysisEnvironment& environment = context.environment;
  if (!ReadBoolOr(environment, kItemStateAlerts, false)) return false;
  if (state == 7) return ReadBoolOr(environment, kItemStateAlert7, false);
  if (state == 6) return ReadBoolOr(environment, kItemStateAlert6, false);
  return false;
}

namespace {

// The host's analysis of the event's target merged into the object record:
// its state and class, the extra code and the answer code it carries, and
// the operation's classification from the record.
void MergeTargetAnalysis(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  // Without an event no request is made, and kOperationNoEvent goes to OperationSucceeded in place
  // of a request status.
  const uint32_t status = event != nullptr
                              ? operation.RequestHostAnalysis(event->GetTargetPath(), kRequestTargetAnalysis,
                                                              kRequestModeFile, answer, nullptr)
                              : kOperationNoEvent;
  if (OperationSucceeded(status)) {
    // The host's answer is merged into the object record, which can change the state the rules
    // stage reads right after.
    operation.MergeRecordUpdate(answer, operation.GetObjectRecord());
    operation.SetExtraCode(answer.cloudResultCode);
    operation.KeepAnswerCode(answer.cloudCommTime);
  } else {
    Trace(Os::kTraceLevelVerbose, "rules stage: no host analysis of the target", operation.GetKind(), status);
  }
  // Runs after both branches, so a failed request still reclassifies from the record as it stands.
  operation.ApplyRecordClassification();
}

}  // namespace

// --- AnalyzeOperation ---

uint32_t AnalyzeOperation(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation) {
  // Side steps run for every operation first: state time, interception flag, document folder,
  // logon and process state. Then the stage lambda answers at most through one path and returns,
  // and the final infected check follows. The result is always 0.
  AnalysisEnvironment& environment = context.environment;
  CEventBase* event = operation.GetEvent();
  const uint8_t mode = ReadMode(environment, kItemAnalysisMode, 1);
  const uint8_t secondMode = ReadMode(environment, kItemSecondMode, 0);
  // Read once here. The stages read the state again because merges and normalizing can change it.
  const uint8_t state = VerdictState(operation);
  const uint32_t classification = operation.GetClassification();
  const uint32_t kind = operation.GetKind();
  const uint64_t flags = operation.GetRecordFlags();

  // Stores the time of the latest state 2, 3, 6 or 7 verdict. It skips this when StateAlertTest
  // holds for that state or the record has kRecordFlagNoStateTime. Example: state 3 with the flag
  // clear stores the time.
  if (OneOf(state, {2, 3, 6, 7}) && !StateAlertTest(context, state) && (flags & kRecordFlagNoStateTime) == 0) {
    context.state.lastStateUpdateTime.store(environment.Time64());
  }
  // A state-1, classification-8 process creation whose lower-cased target name matches dg*.exe
  // sets the interception flag and time. For example, a path ending in DGTool.EXE becomes
  // dgtool.exe and matches.
  if (kind == kOperationTypeCreateProcess && event != nullptr && state == 1 && classification == 8) {
    const std::u16string name = ProcessLocale::ToLower(FileNameOf(event->GetTargetPath()));
    if (WildcardMatchRecursiveW(name, u"dg*.exe")) {
      context.state.interceptionFlag.exchange(1);
      context.state.interceptionTime.store(environment.Time64());
    }
  }
  // Reset before the stages; ApplyCachedVerdict may set a sub-code later.
  operation.SetLogSubCode(-1);
  // Classification 10 set here later sends ApplyCachedVerdict's state-3 branch to action 2. It
  // also lets KeepsVerdict keep verdicts with log action 28 or 29.
  if (environment.IsOpenedDocumentInP1Folder(operation)) {
    operation.SetClassification(10);
    operation.SetReasonCode(0x0184BF08);
  }
  // Runs before the stages so the operation's user logon value is fixed before any response.
  LookupLogonSession(context, operation);
  // A process creation whose command line matches this PowerShell download pattern registers
  // process state. That state is what IsProcessRuleMatch later looks for.
  if (kind == kOperationTypeCreateProcess && event != nullptr &&
      WildcardMatchRecursiveW(event->GetCommandLine(),
                              u"powershell -command \"&*{*(New-Object Net.WebClient).DownloadFile(*")) {
    operation.RegisterProcessState();
  }

  // An immediately invoked lambda, so each early return ends only the stages and the infected
  // check below still runs.
  [&] {
    // Once ApplyCachedVerdict has set the block, every process creation is answered with action 5
    // before any other test.
    if (g_processCreationBlock.load() && kind == kOperationTypeCreateProcess) {
      Respond(context, notification, operation, 5, 1, kReasonModeIsCode);
      return;
    }
    if (state == 0 && (flags & kRecordFlagAnswerOnly) != 0 && (flags & kRecordFlagHasUser) == 0) {
      Respond(context, notification, operation, kActionAnswerOnly, 0, 0);
      return;
    }
    // In mode 0, an active, non-overridden profile ends with answer-only; otherwise the stages
    // run. In other modes, a trusted target ends the stages, with a 4/4 response only when the
    // flagsWord bit is clear.
    if (mode == 0) {
      uint32_t override = 0;
      if (environment.UseAnalysisProfile(notification, false) &&
          !(environment.ReadU32(kItemProfileOverride, override) && override == kProfileOverrideValue)) {
        // Adding the hash makes later IsMd5Known checks true. That stops the exclusions stage and
        // moves ApplyCachedVerdict to mode and reason 3.
        if (OneOf(state, {2, 3, 4, 6, 7})) environment.AddMd5(VerdictMd5(operation));
        Respond(context, notification, operation, kActionAnswerOnly, 0, 0);
        return;
      }
    } else if (event != nullptr && environment.IsTrustedTarget(event->GetTargetPath())) {
      if ((operation.GetFlagsWord() & kFlagsWordNoDll) == 0) Respond(context, notification, operation, 4, 4, 0x1A);
      return;
    }
    // false means the exclusions stage decided the operation goes no further.
    if (!AnalyzeExclusionsStage(context, notification, operation, mode)) return;
    const uint32_t detection = VerdictDetection(operation);
    // The rules stage is tried only for no detection or the two listed codes. A true result means
    // it has fully handled the operation.
    if (OneOf(detection, {0, 0x00796ED8, 0x014E70A2}) &&
        AnalyzeRulesStage(context, notification, operation, mode, secondMode)) {
      return;
    }
    // Reached when the rules stage was skipped or declined. A registered process marks the
    // operation before the verdict stage.
    if (IsProcessRuleMatch(operation, mode)) {
      operation.SetDetection(kDetectionProcessRule, 10);
      operation.SetStateOverride(4);
    }
    AnalyzeVerdictStage(context, notification, operation, mode, secondMode);
  }();

  // Runs even when a stage has already responded, so an infected detection always gets action 5.
  if (VerdictDetection(operation) == kDetectionInfected) {
    Respond(context, notification, operation, 5, 1, kReasonModeIsCode);
  }
  return 0;
}

// Returns true only when the operation should go on to the detection stages. false stops
// AnalyzeOperation's stages, sometimes after classifying or logging.
bool AnalyzeExclusionsStage(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                            uint8_t mode) {
  AnalysisEnvironment& environment = context.environment;
  const uint8_t state = VerdictState(operation);
  const uint32_t kind = operation.GetKind();
  // User-data-path, OpenOffice and MSI installer operations are left out.
  if (IsUserDataPathOperation(operation, mode) || IsOpenOfficeOperation(operation, mode) ||
      IsMsiInstallerOperation(operation, mode)) {
    return false;
  }
  // An Arm image of a process of an Arm machine is not judged here.
  if (state == 0 && (operation.GetRecordFlags() & kRecordFlagArm) != 0 &&
      IsArmMachine(ActingProcessMachine(operation))) {
    return false;
  }
  // With the flagsWord bit set, only states 2, 3, 5, 6 and 7 go on.
  if ((operation.GetFlagsWord() & kFlagsWordNoDll) != 0 && !OneOf(state, {2, 3, 5, 6, 7})) return false;
  uint32_t status = VerdictStatus(operation);
  // Status values of 15 and above are treated as 0.
  if (status >= 15) status = 0;
  // Status 4 goes on only for process creations and library loads, and only when the process-flag
  // detection is not off; the default 0xFF lets them go on.
  if (status == 4) {
    if (kind == kOperationTypeCreateProcess || kind == kOperationTypeLibraryLoaded)
      return environment.DetectionAction(kDetectionProcessFlag) != 0;
    return false;
  }
  // A state-0 operation with this flagsWord bit gets classification 7 and stops.
  if ((operation.GetFlagsWord() & kOperationFlagRecord80000) != 0 && state == 0) {
    operation.SetClassification(7);
    return false;
  }
  const uint32_t detection = VerdictDetection(operation);
  // The listed kinds go on, except the exploit hook with its two detections. Remote threads stop.
  // Kinds 32, 39 and 64 go on. Other kinds need states 2, 3 or 6 without a profile, or kinds 66 to
  // 69 with the autorun detection not off.
  if (OneOf(kind, {0, 3, 27, 28, 29, 31, 34, 43})) {
    if (kind == kOperationTypeExploitHeuristicHook && (detection == 0x0124D338 || detection == 0x018F4C85))
      return false;
  } else if (kind == kOperationTypeCreateRemoteThread) {
    return false;
  } else if (!OneOf(kind, {32, 39, 64})) {
    const bool stateCase = OneOf(state, {2, 3, 6}) && !environment.UseAnalysisProfile(notification, true);
    const bool autorunCase = OneOf(kind, {66, 67, 68, 69}) && environment.DetectionAction(kDetectionAutorunKind) != 0;
    if (!stateCase && !autorunCase) return false;
  }
  // A nonzero field 7 in the object record stops the operation.
  if (operation.GetObjectRecord() != nullptr &&
      TheOperationServices().FileRecordField7(operation.GetObjectRecord()) != 0) {
    return false;
  }
  // A known hash is only logged, with the verdict state and action 3.
  if (environment.IsMd5Known(VerdictMd5(operation))) {
    operation.SetLogState(state);
    operation.SetLogAction(3);
    return false;
  }
  // Last gate: the skip-analysis operation flag.
  return (operation.GetOperationFlags() & kOperationFlagSkipAnalysis) == 0;
}

// True when the mode is nonzero, the kind is 0, 3, 17 or 46, and the acting process carries the
// registered bit in the global process flags. Failing that, its history-related process may carry
// it.
bool IsProcessRuleMatch(COperationInfoBase& operation, uint8_t mode) {
  const uint32_t kind = operation.GetKind();
  if (mode == 0 || !OneOf(kind, {0, 3, 17, 46})) return false;
  OperationGlobals* globals = TheOperationGlobals();
  if (globals == nullptr || operation.GetEvent() == nullptr) return false;
  const auto registered = [&](uint64_t processKey) {
    const std::optional<uint32_t> flags = globals->processFlags.Get(processKey);
    return flags.has_value() && (*flags & kProcessFlagRegistered) != 0;
  };
  const uint64_t processKey = operation.GetEvent()->GetProcessKey();
  if (registered(processKey)) return true;
  // Else the process the history relates it to (its parent).
  if (processKey > UINT32_MAX) return false;
  const uint64_t related = TheOperationServices().HistoryRelatedProcessId(static_cast<uint32_t>(processKey));
  return related != UINT64_MAX && registered(related);
}

uint32_t CheckOneTimeResult(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                            bool& notify) {
  AnalysisEnvironment& environment = context.environment;
  // Only on-access opens can produce the one-time result.
  if (operation.GetKind() != kOperationTypeOpenOnAccessFile) return 0;
  // A detection without a configured action (255) counts as on.
  const uint8_t action = environment.DetectionAction(kDetectionOneTime);
  if (action == 0) return 0;
  FileRecord* record = VerdictRecord(operation);
  const uint8_t state = VerdictState(operation);
  const uint64_t flags = operation.GetRecordFlags();
  // A missing record passes the state test whatever VerdictState returns.
  const bool stateFits = record == nullptr || InClassificationSetB(environment, state, flags);
  if (!stateFits || (flags & kRecordFlagOneTime) == 0) return 0;
  // The notification value is set before the name test, so it is set even when no listed image
  // matches.
  if (notification != nullptr) {
    uint8_t one = 1;
    HostValueField field{kHostValueBool, 1, &one};
    notification->SetValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT", &field);
  }
  // Only the file name of the acting image is compared, ignoring case. A path ending in
  // WINWORD.EXE matches winword.exe.
  static constexpr const char16_t* kNames[] = {u"iexplore.exe", u"word.exe",    u"wordviewer.exe", u"Wordconv.exe",
                                               u"winword.exe",  u"OUTLOOK.EXE", u"excel.exe",      u"POWERPNT.EXE",
                                               u"soffice.exe",  u"soffice.bin", u"lync.exe"};
  // Without an event the name is empty and matches no entry.
  const std::u16string name = operation.GetEvent() != nullptr ? FileNameOf(operation.GetEvent()->GetImagePath()) : u"";
  for (const char16_t* candidate : kNames) {
    if (ProcessLocale::CompareNoCase(name, candidate) == 0) {
      // Only a configured action of 2 notifies; the default 0xFF does not.
      notify = action == 2;
      return kDetectionOneTime;
    }
  }
  return 0;
}

uint32_t CheckProcessRuleFlag(AnalysisContext& context, COperationInfoBase& operation, bool& notify) {
  AnalysisEnvironment& environment = context.environment;
  const uint32_t kind = operation.GetKind();
  // Returns the process-flag detection for process creations and library loads with status 4 and a
  // state in set B. notify is set only then.
  if (kind != kOperationTypeCreateProcess && kind != kOperationTypeLibraryLoaded) return 0;
  // A detection without a configured action (255) counts as on.
  const uint8_t action = environment.DetectionAction(kDetectionProcessFlag);
  if (action == 0 || VerdictStatus(operation) != 4) return 0;
  const uint8_t state = VerdictState(operation);
  if (!InClassificationSetB(environment, state, operation.GetRecordFlags())) return 0;
  notify = action == 2;
  return kDetectionProcessFlag;
}

// Returns true when it has handled the operation, so AnalyzeOperation stops. false lets
// IsProcessRuleMatch and the verdict stage run. It runs only in modes 1 and 2 with the rules item
// on.
bool AnalyzeRulesStage(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                       uint8_t mode, uint8_t secondMode) {
  AnalysisEnvironment& environment = context.environment;
  if ((mode != 1 && mode != 2) || !ReadBoolOr(environment, kItemRulesStage, false)) return false;
  const uint32_t kind = operation.GetKind();
  const uint8_t state = VerdictState(operation);
  bool notify = false;
  uint8_t extra = 0;
  uint32_t sourceResult = 0;
  bool networkClass = false;
  // The checks run in this order and the first nonzero code wins; later checks are skipped.
  uint32_t detection = environment.EvaluateDeepHardening(operation, extra, notify);
  if (detection == 0) detection = environment.CheckBlockUnknownOperation(operation, notify);
  if (detection == 0) detection = environment.CheckAutorunRegistryDetection(operation, notify);
  if (detection == 0) detection = environment.CheckSpoolerDriverInstall(operation, notify);
  if (detection == 0) detection = CheckOneTimeResult(context, notification, operation, notify);
  if (detection == 0) detection = CheckProcessRuleFlag(context, operation, notify);
  if (detection == 0) {
    detection = environment.CheckNetworkAttackSource(operation, notify, sourceResult);
    // Records that the network check produced the code. This later picks classification 20 and the
    // sourceResult branches.
    networkClass = detection != 0;
  }
  if (detection == 0) {
    // An unknown program that the event's result value marks as a 16-bit
    // (ntvdm) start, in analysis mode 2 only.
    CEventBase* event = operation.GetEvent();
    // -1 without an event never equals kEventValueNtvdm.
    const int32_t eventValue = event != nullptr ? event->GetRecordItem0A() : -1;
    // Example: mode 2, state 0, kind 3, both switches on and event value 2007 gives
    // kDetectionUnknown without notifying.
    if (mode == 2 && InClassificationSetB(environment, state, operation.GetRecordFlags()) &&
        environment.GlobalSwitch() && environment.NtvdmSwitch() && OneOf(kind, {0, 3, 39}) &&
        eventValue == kEventValueNtvdm) {
      detection = kDetectionUnknown;
      notify = false;
    } else {
      // No check found anything, so the later stages decide.
      return false;
    }
  }
  // States 0 and 5 on kinds 0, 3 and 39 get the host's target analysis first. This can move the
  // state to 1 or 8.
  if ((state == 0 || state == 5) && OneOf(kind, {0, 3, 39})) MergeTargetAnalysis(operation);
  const uint8_t reread = VerdictState(operation);
  // Unless the host answer state is 2, a target now in state 1 or 8 drops the detection. It has
  // not yet been stored on the operation.
  if (operation.GetHostAnswerState() != 2 && (reread == 1 || reread == 8)) return false;
  if (networkClass) {
    operation.SetClassification(20);
  } else {
    operation.SetClassification(OneOf(detection, {kDetectionProcessFlag, kDetectionOneTime, kDetectionAutorunKind,
                                                  kDetectionScriptOnRiskyUnit})
                                    ? 16
                                    : 10);
  }
  // A notifying detection only sets the reason and answers answer-only. The result is false, so
  // the verdict stage still runs.
  if (notify) {
    operation.SetReasonCode(detection);
    Respond(context, notification, operation, kActionAnswerOnly, 0, 0);
    return false;
  }
  // The detection is stored only on the non-notify path.
  operation.SetDetectionCode(detection);
  const uint8_t recordState = operation.GetRecordState();
  // A cached record state of 2, 3, 6 or 7 is answered from the cache, with this stage's mode as
  // the ask argument.
  if (OneOf(recordState, {2, 3, 6, 7})) {
    ApplyCachedVerdict(context, notification, operation, mode);
  } else if (OneOf(detection,
                   {kDetectionProcessFlag, kDetectionOneTime, kDetectionAutorunKind, kDetectionScriptOnRiskyUnit}) ||
             operation.GetHostAnswerState() == 2) {
    Respond(context, notification, operation, 0, 1, kReasonModeIsCode);
  } else if (detection == 0x01EB2F93 || detection == 0x01EB2F94) {
    // These two detections get action 10.
    Respond(context, notification, operation, 10, 1, kReasonModeIsCode);
  } else if (networkClass) {
    // A network source result of 1 answers answer-only with mode 1. A result of 8 only logs action
    // 8. Any other value sends no response but still ends the stages.
    if (sourceResult == 1) {
      Respond(context, notification, operation, kActionAnswerOnly, 1, kReasonModeIsCode);
    } else if (sourceResult == 8) {
      operation.SetLogAction(8);
      operation.SetLogState(state);
      operation.SetClassification(20);
    }
  } else if (secondMode == 1) {
    operation.SetClassification(5);
    // Library loads without the flagsWord bit answer with action 9; everything else answers with
    // action 1.
    const bool library = kind == kOperationTypeLibraryLoaded && (operation.GetFlagsWord() & kFlagsWordNoDll) == 0;
    Respond(context, notification, operation, library ? 9 : 1, 1, kReasonModeIsCode);
  } else {
    // extra is the value the deep-hardening check filled in, or 0 when another check won.
    Respond(context, notification, operation, 2, 1, kReasonModeIsCode, extra);
  }
  // Every path past the notify check counts as handled.
  return true;
}

namespace {

// Whether a verdict that was not applied is kept.
bool KeepsVerdict(AnalysisContext& context, COperationInfoBase& operation, bool withLogAction8) {
  const uint32_t detection = VerdictDetection(operation);
  if (context.environment.VersionRulesLoaded() && detection >= kVersionRuleFirst &&
      detection < kVersionRuleFirst + kVersionRuleCount) {
    return true;
  }
  if (withLogAction8) return operation.GetLogAction() == 8;
  if (operation.GetClassification() == 10 && (operation.GetLogAction() == 28 || operation.GetLogAction() == 29)) {
    return true;
  }
  // This boolean item defaults to false.
  return ReadBoolOr(context.environment, 0x04009079, false) || operation.GetClassification() == 29;
}

void ClearVerdict(COperationInfoBase& operation) {
  // Classification 0 and no detection code leave the operation as if no verdict was reached.
  operation.SetClassification(0);
  // A plain reset: the setter's keep rules protect set codes from others.
  operation.ClearDetectionCode();
}

}  // namespace

// Final decision for operations the earlier stages did not handle. mode is ignored; the current
// analysis mode is read again where needed.
void AnalyzeVerdictStage(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                         uint8_t mode, uint8_t secondMode) {
  AnalysisEnvironment& environment = context.environment;
  const uint32_t kind = operation.GetKind();
  uint8_t state = VerdictState(operation);
  const uint64_t flags = operation.GetRecordFlags();
  const uint8_t recordState = operation.GetRecordState();
  (void)mode;
  // Record state 4 answers process creations with action 5. State 1, or a state 8 that does not
  // count as none, clears the verdict and overrides the state to 0. Every other state gets action
  // 5.
  if (recordState == 4) {
    if (kind == kOperationTypeCreateProcess) {
      Respond(context, notification, operation, 5, 1, kReasonModeIsCode);
    } else if (state == 1 || (state == 8 && !EightCountsAsNone(environment, state, flags))) {
      ClearVerdict(operation);
      operation.SetStateOverride(0);
    } else {
      Respond(context, notification, operation, 5, 1, kReasonModeIsCode);
    }
    return;
  }
  // Set-B states become 0 both locally and in the object record, so the switch falls through to
  // the unknown-program path.
  if (InClassificationSetB(environment, state, flags)) {
    state = 0;
    if (operation.GetObjectRecord() != nullptr)
      TheOperationServices().SetFileRecordState(operation.GetObjectRecord(), 0);
  }
  switch (state) {
    case 4:
      Respond(context, notification, operation, 5, 1, kReasonModeIsCode);
      return;
    case 1:
    case 8: {
      OperationGlobals* globals = TheOperationGlobals();
      // Process marks are keyed by the target process; a mark with bit 8 raises the answer to
      // action 2.
      const std::optional<uint32_t> mark = globals != nullptr && operation.GetEvent() != nullptr
                                               ? globals->processMarks.Get(operation.GetEvent()->GetTargetProcessKey())
                                               : std::nullopt;
      if (mark.has_value() && (*mark & 8) != 0) {
        Respond(context, notification, operation, 2, 1, kReasonModeIsCode);
      } else {
        Respond(context, notification, operation, kActionAnswerOnly, 0, 0);
      }
      return;
    }
    case 2:
    case 3:
    case 6:
      // The analysis mode is read again and passed as ApplyCachedVerdict's ask argument.
      ApplyCachedVerdict(context, notification, operation, ReadMode(environment, kItemAnalysisMode, 1));
      return;
    case 7:
      Respond(context, notification, operation, 8, 1, kReasonModeIsCode);
      return;
    default:
      break;
  }
  // Only process creations and library loads in mode 2, with a state the switch left, go on.
  // Everything else is answer-only.
  const uint8_t current = ReadMode(environment, kItemAnalysisMode, 1);
  if (current != 2 || (kind != kOperationTypeCreateProcess && kind != kOperationTypeLibraryLoaded)) {
    Respond(context, notification, operation, kActionAnswerOnly, 0, 0);
    return;
  }
  uint32_t status = VerdictStatus(operation);
  // Status is not capped at 15 here, so only an exact 4 answers answer-only.
  if (status == 4) {
    Respond(context, notification, operation, kActionAnswerOnly, 0, 0);
    return;
  }
  // With second mode 0, the unknown detection answers with action 2. A zero result clears the
  // verdict unless KeepsVerdict keeps it.
  if (secondMode == 0) {
    operation.SetDetection(kDetectionUnknown, 11);
    if (Respond(context, notification, operation, 2, 1, kReasonModeIsCode) == 0 &&
        !KeepsVerdict(context, operation, false)) {
      ClearVerdict(operation);
    }
    return;
  }
  // Libraries loaded by a trusted image get classification 6 and answer-only.
  if (CheckLoadedLibraryTrust(context, operation)) {
    operation.SetClassification(6);
    Respond(context, notification, operation, kActionAnswerOnly, 0, 0);
    return;
  }
  if (kind == kOperationTypeLibraryLoaded && (operation.GetFlagsWord() & kFlagsWordNoDll) == 0) {
    operation.SetDetection(kDetectionUnknown, 11);
    FileRecord* image = operation.GetProcessRecord();
    const uint8_t imageState = image != nullptr ? TheOperationServices().FileRecordState(image) : 0;
    const uint64_t imageFlags = image != nullptr ? TheOperationServices().FileRecordFlags(image) : 0;
    // The EightCountsAsNone test, applied to the loading image's own record state and flags.
    if (imageState == 1 || (imageState == 8 && !((imageFlags & kRecordFlagHasUser) != 0 && SwitchesOn(environment)))) {
      if (Respond(context, notification, operation, 9, 1, kReasonModeIsCode) == 0) {
        // A zero result marks the image record with 0x800, which CheckLoadedLibraryTrust treats as
        // trusted on later loads.
        operation.SetProcessRecordFlags(0x800, 0);
      }
    } else {
      Respond(context, notification, operation, 2, 1, kReasonModeIsCode);
    }
    return;
  }
  operation.SetDetection(kDetectionUnknown, 11);
  // Process creations answer with action 1. A zero result clears the verdict unless log action 8
  // or the version-rule range keeps it.
  if (Respond(context, notification, operation, 1, 1, kReasonModeIsCode) == 0 &&
      !KeepsVerdict(context, operation, true)) {
    ClearVerdict(operation);
  }
}

// Builds one response from a cached state. It starts from answer-only, mode 1 when ask is nonzero,
// reason 1 with a profile or 6 without, and sub-code 2, then adjusts these per state.
uint32_t ApplyCachedVerdict(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                            uint8_t ask) {
  AnalysisEnvironment& environment = context.environment;
  const bool profile = environment.UseAnalysisProfile(notification, true);
  const uint8_t state = VerdictState(operation);
  const uint64_t flags = operation.GetRecordFlags();
  uint32_t override = 0;
  const bool overridden = environment.ReadU32(kItemProfileOverride, override) && override == kProfileOverrideValue;
  uint8_t action = kActionAnswerOnly;
  uint32_t mode = ask != 0 ? 1 : 0;
  uint32_t reason = profile ? 1 : 6;
  uint8_t dataControl = 0;
  int32_t subCode = 2;
  bool addMd5 = false;
  // For permanent state-2 records: without a profile, reason 5. With a profile and a user or
  // override, mode 1. With a profile otherwise, mode 0, reason 0, sub-code -1, and the hash is
  // added.
  if (state == 2) {
    if ((flags & kRecordFlagPermanent) != 0) {
      if (!profile) {
        reason = 5;
      } else if ((flags & kRecordFlagHasUser) != 0 || overridden) {
        mode = 1;
      } else {
        mode = 0;
        reason = 0;
        subCode = -1;
        addMd5 = true;
      }
    }
  } else if (state == 3) {
    // A cached block answers with action 5 and data control 5. It also sets the block flag, so
    // AnalyzeOperation answers every later process creation with action 5.
    if (VerdictDetection(operation) == kDetectionCachedBlock) {
      mode = 1;
      dataControl = 5;
      action = 5;
      reason = 1;
      addMd5 = true;
      g_processCreationBlock.store(true);
    } else if (operation.GetClassification() == 10) {
      dataControl = 2;
      action = 2;
      reason = kReasonModeIsCode;
      mode = 1;
    } else if ((flags & kRecordFlagNoStateTime) != 0) {
      subCode = -1;
    } else if (!profile) {
      reason = 7;
    }
  } else if (state == 6) {
    // State 6 only changes the data-control action.
    dataControl = 3;
  }
  // Hashes are filled in before the MD5 is read for the lookup below.
  operation.EnsureObjectHashes(true);
  const std::array<uint8_t, 16> md5 = VerdictMd5(operation);
  // A known hash sets mode and reason to 3 but keeps the action. State 3 with the cached block and
  // a known MD5 answers action 5, mode 3, reason 3.
  if (environment.IsMd5Known(md5) || environment.IsSha256Known(VerdictSha256(operation))) {
    mode = 3;
    reason = 3;
  }
  // The hash is added after the lookup above, so this call's lookup does not see it.
  if (addMd5) environment.AddMd5(md5);
  // Example: no profile and state 6 keep reason 6, so the profile flag is set unless overridden.
  // Reason 3 from a known hash sets it only through the needs-profile flag.
  if ((reason == 5 || reason == 6 || reason == 7 || (operation.GetOperationFlags() & kOperationFlagNeedsProfile) != 0 ||
       (profile && reason == 1 && state == 2)) &&
      !overridden) {
    operation.SetOperationFlags(kOperationFlagProfile);
  }
  const uint32_t result = Respond(context, notification, operation, action, mode, reason);
  // The data control and sub-code are applied only on a nonzero result. The sub-code is applied
  // only for answer-only.
  if (result != 0) {
    operation.SetDataControlAction(dataControl);
    if (action == kActionAnswerOnly) operation.SetLogSubCode(subCode);
  }
  return result;
}

// The loading process's image counts as trusted through flag 0x800 or a known MD5. Either sets
// 0x800 on it, so later loads skip the hash lookup.
bool CheckLoadedLibraryTrust(AnalysisContext& context, COperationInfoBase& operation) {
  if (operation.GetKind() != kOperationTypeLibraryLoaded) return false;
  FileRecord* image = operation.GetProcessRecord();
  if (image == nullptr) return false;
  OperationServices& services = TheOperationServices();
  const bool trusted =
      (services.FileRecordFlags(image) & 0x800) != 0 || context.environment.IsMd5Known(services.FileRecordMd5(image));
  if (trusted) {
    operation.SetProcessRecordFlags(0x800, 0);
    operation.SetOperationFlags(kOperationFlagTrustedLibrary);
  }
  return trusted;
}

bool EvaluateObjectTrust(AnalysisContext& context, COperationInfoBase& operation) {
  AnalysisEnvironment& environment = context.environment;
  // Checks run in order and the first true one wins. The state alert test is the last resort.
  if (environment.IsMd5Known(VerdictMd5(operation)) || environment.IsSha256Known(VerdictSha256(operation))) return true;
  if (operation.GetEvent() != nullptr && environment.IsTrustedPath(operation.GetEvent()->GetTargetPath())) return true;
  if (environment.IsOperationFileKnown(operation)) return true;
  if (environment.IsOtherProductExclusion(operation)) return true;
  return StateAlertTest(context, VerdictState(operation));
}

// Sets the logon flag once: when the target or acting image is explorer.exe by both name and
// canonical path, when the first probe finds explorer running, or when a process creation is in an
// interactive session. Once set, it stays until reset.
void LookupLogonSession(AnalysisContext& context, COperationInfoBase& operation) {
  AnalysisEnvironment& environment = context.environment;
  CEventBase* event = operation.GetEvent();
  if (!g_userLogonSeen.load() && event != nullptr) {
    const bool explorerTarget =
        ProcessLocale::CompareNoCase(FileNameOf(event->GetTargetPath()), u"explorer.exe") == 0 &&
        ProcessLocale::CompareNoCase(operation.GetCanonicalPath(), u"3|WINDOWS|\\explorer.exe") == 0;
    const bool explorerActing =
        ProcessLocale::CompareNoCase(FileNameOf(event->GetImagePath()), u"explorer.exe") == 0 &&
        ProcessLocale::CompareNoCase(operation.GetCanonicalProcessPath(false), u"3|WINDOWS|\\explorer.exe") == 0;
    bool seen = explorerTarget || explorerActing;
    // exchange lets only one caller ever probe. After a negative probe, later calls rely on the
    // other tests.
    if (!seen && !g_explorerProbed.exchange(true)) seen = environment.ExplorerRuns();
    if (!seen && operation.GetKind() == kOperationTypeCreateProcess)
      seen = environment.LogonSessionInteractive(operation);
    if (seen) {
      g_userLogonSeen.store(true);
      g_sessionReady.store(true);
    }
  }
  // Each operation takes the logon value once: 1 when the logon has been seen, otherwise 0.
  if (!operation.IsUserLogonTaken()) operation.TakeUserLogon(g_userLogonSeen.load() ? 1 : 0);
  // Server products mark the session ready after 900,000 ms (15 minutes) of monotonic time, even
  // with no logon seen.
  if (!g_sessionReady.load() && environment.IsServerProduct() && environment.TickMilliseconds() > 900'000) {
    g_sessionReady.store(true);
  }
}

}  // namespace Vexo::Controller
