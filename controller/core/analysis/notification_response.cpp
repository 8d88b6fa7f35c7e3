// The answer to an intercepted operation: the exceptions that turn a deny
// into an allow, the user's alert and its answer, and "Response".
#include <algorithm>
#include <map>
#include <mutex>

#include "controller/core/shared/core_trace.h"
#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/records/process_state_updates.h"
#include "controller/events/event_base.h"
#include "controller/log/app_control_line.h"
#include "controller/log/log_object.h"
#include "controller/log/response_lines.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/wildcard_match.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kTraceResponse = 61;
constexpr uint32_t kDetectionHardBlock = 0x01283A39;
constexpr uint32_t kDetectionUnknown = 0x0134A251;
constexpr uint32_t kNoAnswer = 0x80000104;
constexpr uint32_t kAlertWithoutNotification = 0x8000010A;
constexpr uint32_t kAnswerTooLong = 0x80000105;
// The record and hash-state flag of content an installer brought.
constexpr uint64_t kFlagInstallerContent = 0x00400000;
// The record flag of an image built for an ARM processor.
constexpr uint64_t kFlagArmImage = 0x08000000;

bool OneOf(uint32_t value, std::initializer_list<uint32_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The tests of the extra code compare it with 0 alone: a code never set
// (-1) and the cloud's negative codes count as codes.
bool HasExtraCode(const COperationInfoBase& operation) { return operation.GetExtraCode() != 0; }

void Trace(const char* text, uint32_t a, uint32_t b) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelVerbose, kTraceResponse, "response: {} ({}, {})", text,
                      Os::Hex(a), Os::Hex(b));
}

bool ReadBoolOr(AnalysisEnvironment& environment, uint32_t item, bool defaultValue) {
  bool value = false;
  return environment.ReadBool(item, value) ? value : defaultValue;
}

std::u16string FileNameOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// "Response" of an answered alert: 4, 5 or another answer; a status for
// none.
uint32_t ReadAlertAnswer(NotificationHandle* alert, uint32_t& answer) {
  if (alert == nullptr || alert->notification == nullptr) return kAlertWithoutNotification;
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  const uint32_t status = alert->notification->GetFixedValue(u"Response", &value, &size);
  if (static_cast<int32_t>(status) < 0) return kNoAnswer;
  if (size > sizeof(value)) return kAnswerTooLong;
  answer = value;
  return 0;
}

void WriteNumber(HostNotification* notification, const char16_t* name, uint32_t type, const void* data, uint32_t size) {
  HostValueField field{type, size, const_cast<void*>(data)};
  notification->SetValue(name, &field);
}

void WriteText(HostNotification* notification, const char16_t* name, const std::u16string& text) {
  // A text's size counts its units with the closing NUL.
  HostValueField field{kHostValueText, static_cast<uint32_t>(text.size() + 1), const_cast<char16_t*>(text.c_str())};
  notification->SetValue(name, &field);
}

// Whether the operation's file, or its acting image, came with an
// installer: the flag on the record flags or on the process image record,
// else, while the hash-state records exist, on the state of the verdict MD5
// or of the image's MD5.
bool IsInstallerContent(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  FileRecord* image = operation.GetProcessRecord();
  if ((operation.GetRecordFlags() & kFlagInstallerContent) != 0) return true;
  if (image != nullptr && (services.FileRecordFlags(image) & kFlagInstallerContent) != 0) return true;
  if (!services.HashStatesAvailable()) return false;
  const auto low = static_cast<uint32_t>(kFlagInstallerContent);
  if (services.TestHashStateFlags(VerdictMd5(operation).data(), low, 0) == 0) return true;
  return image != nullptr && services.TestHashStateFlags(services.FileRecordMd5(image).data(), low, 0) == 0;
}

// A process start or library load without a verdict, of an image built for
// ARM, of an ARM acting process: such a deny is turned into an allow.
bool IsArmImageOperation(COperationInfoBase& operation, uint32_t kind, uint8_t state) {
  if (state != 0 || (kind != kOperationTypeCreateProcess && kind != kOperationTypeLibraryLoaded) ||
      (operation.GetRecordFlags() & kFlagArmImage) == 0)
    return false;
  return IsArmMachine(ActingProcessMachine(operation));
}

// An alert's path text: "\\?\UNC\" becomes "\\", a registry path stays
// whole, otherwise the four-character prefix goes.
std::u16string AlertPathText(const std::u16string& path, bool keepRegistry) {
  if (path.starts_with(u"\\\\?\\UNC\\")) return u"\\\\" + path.substr(8);
  if (keepRegistry && path.starts_with(u"\\REGISTRY")) return path;
  return path.size() > 4 ? path.substr(4) : std::u16string();
}

}  // namespace

bool IsAllowCode(uint32_t code) { return OneOf(code, {0, 3, 8, 9, 18, 28, 29, 31, 33, 37, 38, 39}); }

DecisionKey DecisionKeyOf(COperationInfoBase& operation) {
  if (operation.GetKind() == kOperationTypeOpenOnAccessFile) {
    DecisionKey key{};
    if (PathRecord* path = operation.GetPathRecord(); path != nullptr) {
      const uint64_t hash = operation.GetPathHash();
      for (int i = 0; i < 8; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(hash >> (8 * i));
    }
    return key;
  }
  return operation.GetFileKey();
}

bool IsProtectedServiceKey(AnalysisContext& context, COperationInfoBase& operation) {
  const uint32_t kind = operation.GetKind();
  CEventBase* event = operation.GetEvent();
  if ((kind != kOperationTypeCreateKeyInAutorunKey && kind != kOperationTypeModifyValueInAutorunKey) ||
      event == nullptr)
    return false;
  if (context.state.interceptionFlag.load() == 0) return false;
  if (context.environment.Time64() - context.state.interceptionTime.load() > 60) return false;
  if (ProcessLocale::CompareNoCase(FileNameOf(event->GetImagePath()), u"services.exe") != 0) return false;
  static constexpr const char16_t* kKeys[] = {u"*ControlSet*\\Services\\KVGenUn", u"*ControlSet*\\Services\\Vexo*",
                                              u"*ControlSet*\\Services\\WdFilter", u"*ControlSet*\\Services\\WdBoot",
                                              u"*ControlSet*\\Services\\KVBoot"};
  for (const char16_t* key : kKeys) {
    if (WildcardMatchW(event->GetTargetPath().c_str(), key, true) != nullptr) return true;
  }
  return false;
}

namespace {

// An allow of a process start (kind 0) without a verdict marks the started
// file's record trusted (flag 0x800).
void MarkAllowedStartTrusted(COperationInfoBase& operation, uint32_t kind, uint8_t state) {
  if (kind == kOperationTypeCreateProcess && state == 0) operation.SetFileRecordFlags(0x800, 0);
}

// The exceptions that trust what the operation touches: a trusted loaded
// library, an exempt or trusted object, the command endpoints, record flag
// 0x80, installer content of a listed detection. True, with the allow code
// in `code`, when one applies.
bool AllowedAsTrusted(AnalysisContext& context, COperationInfoBase& operation, uint32_t kind, uint8_t state,
                      uint32_t detection, uint32_t& code) {
  if (kind == kOperationTypeLibraryLoaded && state == 0 && CheckLoadedLibraryTrust(context, operation)) {
    operation.SetClassification(6);
    code = 3;
  } else if (operation.IsExempt() || StateAlertTest(context, state) ||
             (state == 0 && EvaluateObjectTrust(context, operation))) {
    operation.SetFileRecordFlags(0x800, 0);
    MarkAllowedStartTrusted(operation, kind, state);
    code = 3;
  } else if (context.environment.CheckCommandEndpoints(operation)) {
    MarkAllowedStartTrusted(operation, kind, state);
    code = 3;
  } else if ((operation.GetFlagsWord() & kOperationFlagRecord80) != 0) {
    code = 0;
  } else if ((operation.GetRecordFlags() & 0x400000) != 0 &&
             OneOf(detection, {0x01243A6F, 0x01243A71, 0x01243A72, 0x01243A73, 0x013AB2ED, 0x0190E882})) {
    code = 18;
  } else {
    return false;
  }
  return true;
}

// The exceptions that know where the operation comes from: an installer, a
// known hash, the update process, an identity MD5, a goodware answer of the
// newer generation, installer content, a protected service key. They clear
// the detection and reclassify (but for the service key). True, with the
// allow code in `code`, when one applies.
bool AllowedByKnownOrigin(AnalysisContext& context, COperationInfoBase& operation, uint32_t kind, uint8_t state,
                          uint32_t& code) {
  AnalysisEnvironment& environment = context.environment;
  OperationServices& services = TheOperationServices();
  if (environment.IsInstallerOperation(operation)) {
    operation.SetClassification(0);
    operation.ClearDetectionCode();
    code = 3;
  } else if (state != 0 &&
             (environment.IsMd5Known(VerdictMd5(operation)) || environment.IsSha256Known(VerdictSha256(operation)))) {
    operation.SetClassification(0);
    operation.ClearDetectionCode();
    code = 3;
  } else if (state == 0 && environment.IsUpdateProcessInvolved(operation)) {
    operation.SetClassification(10);
    operation.ClearDetectionCode();
    code = 29;
  } else if (state == 0 && (kind == kOperationTypeCreateProcess || kind == kOperationTypeLibraryLoaded) &&
             HasExtraCode(operation) && environment.IsIdentityMd5(VerdictMd5(operation))) {
    operation.SetClassification(10);
    operation.ClearDetectionCode();
    code = 28;
  } else if ((kind == kOperationTypeCreateProcess || kind == kOperationTypeLibraryLoaded) &&
             operation.GetRecordState() == 0 && services.IsNewerGeneration() &&
             environment.RequestTargetGoodware(operation)) {
    operation.SetClassification(29);
    operation.ClearDetectionCode();
    if (operation.GetObjectRecord() != nullptr) services.SetFileRecordState(operation.GetObjectRecord(), 0);
    code = 39;
  } else if (state == 0 && IsInstallerContent(operation)) {
    operation.SetClassification(10);
    operation.ClearDetectionCode();
    code = 33;
  } else if (IsProtectedServiceKey(context, operation)) {
    code = 0;
  } else {
    return false;
  }
  return true;
}

// Before any desktop was seen there is no one to ask: a file without a
// verdict is denied unless it is an unknown program with an extra code (a
// code never set included) not classified 1; a file of the listed states is
// denied without an extra code or with classification 1 (or 3 for state 3);
// anything else is allowed. True for an allow.
bool AllowedBeforeSessionReady(COperationInfoBase& operation, uint8_t state, uint32_t detection, uint32_t& code) {
  const uint32_t classification = operation.GetClassification();
  const bool noExtra = !HasExtraCode(operation);
  const bool deny =
      (state == 0 && (detection != kDetectionUnknown || noExtra || classification == 1)) ||
      (OneOf(state, {2, 3, 4, 6, 7}) && (noExtra || classification == 1 || (state == 3 && classification == 3)));
  if (deny) {
    code = 1;
    return false;
  }
  // An unknown program allowed before any desktop was seen leaves its
  // analysis line now.
  if (state == 0) {
    if (COrlendaLog* log = TheLogObject(); log != nullptr) WriteAnalysisOperationLine(*log, operation);
  }
  code = 0;
  return true;
}

// The file-version rules may still let a deny through: the matching rule
// becomes the object record's number 5 and the operation is reclassified.
// True, with code 3, when one matches.
bool AllowedByFileVersionRules(AnalysisEnvironment& environment, COperationInfoBase& operation, uint8_t state,
                               uint32_t& code) {
  OperationServices& services = TheOperationServices();
  if (!OneOf(state, {2, 3, 6}) && !OneOf(operation.GetHostAnswerState(), {2, 3, 6}) &&
      environment.VersionRulesLoaded()) {
    if (const uint32_t rule = environment.MatchFileVersionRules(operation); rule != 0) {
      if (FileRecord* object = operation.GetObjectRecord();
          object != nullptr && services.FileRecordDetection(object) != rule) {
        services.SetFileRecordNumber(object, 5, rule);
      }
      operation.SetClassification(10);
      operation.ClearDetectionCode();
      code = 3;
      return true;
    }
  }
  return false;
}

// A deny of an action that may ask the user: a script host (or one of two
// detections) is let through and marked with item 0x04002025 off, even on
// a protected file; a protected file is let through in any case.
void AllowScriptHostOrProtectedFile(AnalysisEnvironment& environment, COperationInfoBase& operation, uint32_t detection,
                                    uint32_t& code) {
  bool available = false;
  const std::u16string target = operation.GetEvent() != nullptr ? operation.GetEvent()->GetTargetPath() : u"";
  const bool isProtected = environment.IsProtectedFile(target, available);
  if ((TheOperationServices().IsBlockUnknownScriptHost(operation.GetCanonicalPath()) || detection == 0x018F58B1 ||
       detection == 0x01E7E944 || !available || !isProtected) &&
      !ReadBoolOr(environment, 0x04002025, true)) {
    operation.SetOperationFlags(0x0000000200000000);
    code = 0;
  } else if (available && isProtected) {
    code = 0;
  }
}

// A deny still standing: an ARM image or a pending operation past its time
// is allowed, item 0x04009079 answers 37, else the user is asked when an
// ask follows; a user's allow of action 1 leaves the file unclassified.
void AnswerRemainingDeny(AnalysisContext& context, uint8_t action, COperationInfoBase& operation, uint32_t kind,
                         uint8_t state, uint32_t& code, int32_t& subCode, uint32_t extra) {
  const bool askFollows = action != kActionAnswerOnly;
  if (IsArmImageOperation(operation, kind, state)) {
    code = 0;
  } else if (action != 1 && operation.CheckPendingTimeout() &&
             (operation.GetOperationFlags() & 0x0000001000000000) == 0) {
    code = 0;
  } else if (ReadBoolOr(context.environment, 0x04009079, false)) {
    code = 37;
  } else if (askFollows) {
    MaybeAskUser(context, action, operation, code, subCode, extra);
    if (action == 1) {
      if (IsAllowCode(code)) {
        code = 8;
        operation.MarkUnclassifiedFile();
        if (kind == kOperationTypeCreateProcess) operation.SetFileRecordFlags(0x800, 0);
      } else if (operation.CheckPendingTimeout() && (operation.GetOperationFlags() & 0x0000001000000000) == 0) {
        code = 0;
      }
      operation.SetClassification(5);
    }
  }
}

// Writes the answer: the operation's log action, state, response and
// sub-code, "Response" into the notification, and the process state of an
// answer the zero-trust mode allows. 0 for an allow code, else the code.
uint32_t WriteAnswer(HostNotification* notification, COperationInfoBase& operation, uint8_t action, uint32_t code,
                     int32_t subCode, uint32_t reason, uint8_t state, uint32_t detection) {
  if (code == 0 && operation.GetClassification() == 20 &&
      (operation.GetLogAction() == 32 || operation.GetLogAction() == 9)) {
    code = operation.GetLogAction();
  }
  operation.SetLogAction(code);
  operation.SetLogState(state);
  const uint32_t result = IsAllowCode(code) ? 0 : code;
  operation.SetResponse(action, static_cast<int32_t>(code), static_cast<int32_t>(reason));
  if (notification != nullptr) {
    const uint32_t response = result == 0 ? kResponseAllowValue : kResponseDenyValue;
    WriteNumber(notification, u"Response", kHostValueNumber32, &response, sizeof(response));
  }
  operation.SetLogSubCode(subCode);
  // An answer without a detection of its own that the zero-trust mode allows
  // is kept for a later restored sample of the same path.
  if ((detection == 0 || detection == 0x00796ED8) && IsAllowedByZeroTrust(operation))
    AddOrUpdateProcessState(operation);
  Trace("answered", code, static_cast<uint32_t>(subCode));
  return result;
}

}  // namespace

uint32_t RespondToNotification(AnalysisContext& context, HostNotification* notification, uint8_t action, uint32_t mode,
                               uint32_t reason, COperationInfoBase& operation, uint32_t extra) {
  const uint8_t state = VerdictState(operation);
  const uint32_t kind = operation.GetKind();
  const uint32_t detection = VerdictDetection(operation);
  const auto modeCode = [&] { return reason == kReasonModeIsCode ? mode : reason; };
  uint32_t code = reason;
  int32_t subCode = -1;
  bool allowed = false;  // an exception chose an allow code: straight to the result

  if (detection == kDetectionHardBlock) action = 5;
  if (action == 5 || action == 6 || action == 7 || !OneOf(mode, {1, 2, 4})) {
    code = modeCode();
  } else if (AllowedAsTrusted(context, operation, kind, state, detection, code) ||
             AllowedByKnownOrigin(context, operation, kind, state, code)) {
    allowed = true;
  } else if (!SessionReadyFlag()) {
    allowed = AllowedBeforeSessionReady(operation, state, detection, code);
  } else if (reason == 3) {
    MarkAllowedStartTrusted(operation, kind, state);
    code = 3;
    allowed = true;
  } else {
    code = modeCode();
  }

  if (!allowed && !IsAllowCode(code) && AllowedByFileVersionRules(context.environment, operation, state, code)) {
    allowed = true;
  }
  if (!allowed && !IsAllowCode(code) && (action == 1 || action == 2 || action == 9)) {
    AllowScriptHostOrProtectedFile(context.environment, operation, detection, code);
  }
  if (!allowed && !IsAllowCode(code))
    AnswerRemainingDeny(context, action, operation, kind, state, code, subCode, extra);
  return WriteAnswer(notification, operation, action, code, subCode, reason, state, detection);
}

void MaybeAskUser(AnalysisContext& context, uint8_t action, COperationInfoBase& operation, uint32_t& code,
                  int32_t& subCode, uint32_t extra) {
  LookupLogonSession(context, operation);
  bool asksOff = false;
  context.environment.ReadBool(0x04009079, asksOff);
  if (operation.GetUserLogonByte() != 0 && !asksOff)
    WaitForUserDecision(context, action, operation, code, subCode, extra);
}

void WaitForUserDecision(AnalysisContext& context, uint8_t action, COperationInfoBase& operation, uint32_t& code,
                         int32_t& subCode, uint32_t extra) {
  AnalysisEnvironment& environment = context.environment;
  const uint32_t detection = VerdictDetection(operation);
  const int32_t ruleIndex = environment.DetectionRuleIndex(detection);
  const bool ruleSwitch = ruleIndex >= 0 && ruleIndex < 7 && environment.DetectionAction(detection) != 0xFF;
  const bool showToUser = environment.ShowToUser(ruleSwitch);
  if (!OneOf(operation.GetKind(),
             {kOperationTypeCreateProcess, kOperationTypePeCreated, kOperationTypePeModified,
              kOperationTypeLibraryLoaded, kOperationTypePeRenamed, kOperationTypeCreateRemoteThread,
              kOperationTypeExploitWsaStartup, kOperationTypeExeOpenedSpecialProcess,
              kOperationTypeExploitHeuristicHook, kOperationTypeOpenOnAccessFile, kOperationTypeCreateFileInAutorunPath,
              kOperationTypeCloseModifiedFileInAutorunPath, kOperationTypeCreateKeyInAutorunKey,
              kOperationTypeModifyValueInAutorunKey, kOperationTypeFilesOutside}))
    return;

  uint32_t working = kReasonModeIsCode;
  int32_t workingSub = subCode;
  const DecisionKey key = DecisionKeyOf(operation);
  uint32_t cachedCode = 0;
  uint32_t cachedSub = 0;
  bool decided = false;
  if (context.state.decisions.Find(key, Os::MonotonicMilliseconds(), &cachedCode, &cachedSub)) {
    working = cachedCode;
    workingSub = static_cast<int32_t>(cachedSub);
    decided = true;
  } else {
    const std::u16string path = operation.GetEvent() != nullptr ? operation.GetEvent()->GetTargetPath() : u"";
    const std::shared_ptr<AlertQuestion> question = context.state.openQuestions.Join(path, [&] {
      return BuildAlertFields(context, action, operation, extra, showToUser);
    });
    // Set once when the entry was made; the entry keeps it until the last
    // waiter leaves.
    const std::shared_ptr<NotificationHandle> alert = question->alert;
    if (alert != nullptr) {
      uint32_t answer = 0;
      uint32_t status = 0;
      CNotificationCallback* callback = alert->callback.get();
      // The wait lasts the reply time-out the alert was sent with: none for
      // a non-blocking alert, whose answer comes to OnAlertReply.
      if (callback != nullptr && !callback->IsDone()) {
        if (context.state.openQuestions.Stopping() || !callback->WaitForReply(callback->GetValue())) {
          callback->MarkDone();
          status = kNoAnswer;
        }
      }
      if (status == 0) status = ReadAlertAnswer(alert.get(), answer);
      const bool answered = status == 0 && (answer == 4 || answer == 5);
      Trace("user answer", status, answer);
      const auto followUp = [&] { BuildAlertFields(context, 2, operation, extra, false); };
      switch (action) {
        case 1:
        case 9:
          if (answered && answer == 4) {
            working = 0;
            workingSub = 4;
          } else if (answered) {
            working = 1;
            workingSub = 3;
            followUp();
          } else {
            working = 1;
            workingSub = action == 1 ? 1 : 3;
            if (action == 9) followUp();
          }
          break;
        case 2:
          if (answered && answer == 4) {
            working = 0;
            workingSub = 2;
          } else if (answered) {
            working = 1;
            workingSub = answer == 5 ? 0 : 3;
          } else {
            working = 1;
            workingSub = 3;
          }
          break;
        case 10:
          workingSub = 0;
          if (!answered) working = 0;
          break;
        default:
          workingSub = 0;
          break;
      }
      decided = true;
      context.state.decisions.Store(key, Os::MonotonicMilliseconds(), working, static_cast<uint32_t>(workingSub));
    }
    context.state.openQuestions.Leave(path);
  }
  if (!decided) {
    if (action == 1 || action == 2 || action == 9) {
      working = 1;
      workingSub = 3;
    } else {
      workingSub = 0;
    }
  }
  subCode = workingSub;
  if (working != kReasonModeIsCode) code = working;
}

std::shared_ptr<NotificationHandle> BuildAlertFields(AnalysisContext& context, uint8_t action,
                                                     COperationInfoBase& operation, uint32_t extra, bool showToUser) {
  AnalysisEnvironment& environment = context.environment;
  const uint8_t alertAction = action == 9 ? 1 : action;
  operation.SetDataControlAction(alertAction);
  const uint32_t detection = VerdictDetection(operation);
  uint32_t code = 0xFFFFFFFF;
  if (operation.GetClassification() == 16) {
    code = detection == 0x0194897F || detection == 0x018FDEF2 ? 0x01012007 : 0x01012006;
  } else if (alertAction == 1 || alertAction == 3) {
    code = 0x01012001;
  } else if (alertAction == 2 || alertAction == 8 || alertAction == 10) {
    code = 0x01012002;
  } else if (alertAction == 4) {
    code = 0x01012004;
  } else if (alertAction == 5) {
    code = 0x01012003;
  } else if (alertAction == 6 || alertAction == 7) {
    code = 0x01012005;
  }
  const bool replyWanted = showToUser && (action == 1 || action == 9);
  std::shared_ptr<NotificationHandle> alert = environment.CreateAlert(code, replyWanted);
  if (alert == nullptr || alert->notification == nullptr) return nullptr;
  HostNotification* notification = alert->notification.get();
  CEventBase* event = operation.GetEvent();
  const uint32_t zero = 0;
  WriteNumber(notification, u"Origin", kHostValueNumber32, &zero, 4);
  if (event != nullptr) {
    const std::u16string& executedBy = extra != 0 ? event->GetTargetPath() : event->GetImagePath();
    if (!executedBy.empty()) WriteText(notification, u"ExecutedBy", AlertPathText(executedBy, false));
    if (FileRecord* object = operation.GetObjectRecord(); object != nullptr && extra == 0) {
      const std::u16string publisher = TheOperationServices().FileRecordShortText(object);
      WriteText(notification, u"Publisher", publisher.empty() ? std::u16string(u"None") : publisher);
    }
    WriteText(notification, u"Path",
              AlertPathText(extra != 0 ? operation.GetSecondPath() : event->GetTargetPath(), true));
  }
  int64_t seconds = 22;
  if (operation.GetKind() == kOperationTypeCreateProcess) {
    const int64_t left = (29'000 - static_cast<int64_t>(operation.GetTimeout().GetElapsedMs())) / 1000;
    seconds = std::clamp<int64_t>(left, 0, 22);
  }
  const int64_t expiry = environment.Time64() + seconds;
  WriteNumber(notification, u"AlertExpirationDate", 10, &expiry, 8);
  const uint8_t show = showToUser ? 1 : 0;
  WriteNumber(notification, u"ShowToUser", kHostValueBool, &show, 1);
  const uint32_t source = 3016;
  WriteNumber(notification, u"SourceID", kHostValueNumber32, &source, 4);
  if (operation.GetClassification() == 16) {
    const int32_t index = environment.DetectionRuleIndex(detection);
    const int32_t rule = index >= 0 && index <= 6 ? index + 1 : -1;
    WriteNumber(notification, u"RuleID", kHostValueNumber32, &rule, 4);
  }
  if (alertAction == 6 || alertAction == 7) {
    const uint32_t type = alertAction == 6 ? 0 : 1;
    WriteNumber(notification, u"Type", kHostValueNumber32, &type, 4);
    WriteNumber(notification, u"Result", kHostValueNumber32, &zero, 4);
  }
  if (event != nullptr && event->GetSessionId() >= 0) {
    const int32_t session = event->GetSessionId();
    WriteNumber(notification, u"SessionId", kHostValueNumber32, &session, 4);
  }
  uint32_t timeout = 0;
  NotificationReplyFunction function = nullptr;
  void* replyContext = nullptr;
  uint64_t replyId = 0;
  if (showToUser && action == 1) timeout = kAlertReplyTimeoutMs;
  if (showToUser && action == 9) {
    function = &OnAlertReply;
    replyId = PendingAlerts().Add(&operation);
    replyContext = reinterpret_cast<void*>(static_cast<uintptr_t>(replyId));
    operation.SetAlertFlags(operation.GetAlertFlags() | 0x1);
  }
  const uint32_t sent = environment.SendAlert(alert.get(), timeout, function, replyContext);
  if (static_cast<int32_t>(sent) < 0 && replyId != 0) {
    if (COperationInfoBase* taken = PendingAlerts().Take(replyId); taken != nullptr) taken->Release();
  } else if (replyId != 0) {
    // A non-blocking alert lives until its reply, not with the question.
    PendingAlerts().KeepAlert(replyId, alert);
  }
  return alert;
}

void OnAlertReply(void* context, NotificationHandle* reply) {
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  // Given up before the reply came (a stop): nothing to record.
  COperationInfoBase* operation = PendingAlerts().Take(id);
  if (operation == nullptr) return;
  uint32_t answer = 0;
  if (ReadAlertAnswer(reply, answer) == 0 && answer == 4) {
    operation->SetProcessRecordFlags(0x800, 0);
    operation->MarkUnclassifiedFile();
    operation->SetLogSubCode(4);
  } else {
    operation->SetLogSubCode(3);
  }
  operation->Release();
}

size_t PendingAlertReplies() { return PendingAlerts().Count(); }

void ReleasePendingAlertReplies() {
  for (COperationInfoBase* operation : PendingAlerts().TakeAll()) operation->Release();
}

}  // namespace Vexo::Controller
