#include "controller/log/app_control_line.h"

#include <list>
#include <string>

#include "controller/events/event_base.h"
#include "controller/log/log_accessors.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/merge_records.h"
#include "controller/log/process_record_line.h"
#include "controller/log/stored_intrusion_line.h"
#include "controller/log/skip_filter.h"
#include "controller/operations/account_identity.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/time/time_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/derived_config.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kAppControlUnknownAttributes = 0xFFFFFFFF;
constexpr uint64_t kAppControlSystemProcessKey = 4;
constexpr uint64_t kAppControlFlagEmbeddedObject = 0x8000;
constexpr uint64_t kAppControlFlagRememberedPath = 0x4000;
constexpr uint32_t kAppControlFlagAnsweredFromCache = 0x00010000;
constexpr uint32_t kAppControlFlagCompletedAfterWait = 0x80000000;
constexpr char16_t kAppControlEmbeddedScript[] = u"EMBEDDED_CL_SCRIPT";

bool AppControlIsNetworkType(uint32_t type) {
  return type == kOperationTypeDpifMatch || type == kOperationTypeNacReport;
}

bool AppControlIsAutorunType(uint32_t type) { return type == 64 || (type >= 66 && type <= 69); }

bool AppControlIsEmbeddedScriptCode(uint32_t code) { return code >= 0x0137F1B1 && code <= 0x0137F1B3; }

bool AppControlIsSecondPathCode(uint32_t code) { return code == 0x01243A70 || code == 0x0190E882 || code == 0x01912EA4; }

// The operation's own detection value: its detection code when set, else
// the detection of the file record that holds its verdict, else 0.
uint32_t AppControlOwnDetectionValue(COperationInfoBase& operation) {
  const uint32_t own = operation.GetDetectionCode();
  if (own != 0 && own != 0xFFFFFFFF) return own;
  FileRecord* record = operation.GetOwnRecord() != nullptr && operation.PrefersOwnRecord() ? operation.GetOwnRecord()
                                                                                         : operation.GetObjectRecord();
  return record != nullptr ? TheOperationServices().FileRecordDetection(record) : 0;
}

// The SHA-256, BLAKE2s and MD5 texts of a file computed under the token;
// zero texts for an empty path or a file that cannot be hashed.
struct AppControlFileHashTexts {
  std::u16string md5 = std::u16string(32, u'0');
  std::u16string blake2s = std::u16string(64, u'0');
  std::u16string sha256 = std::u16string(64, u'0');
};
AppControlFileHashTexts AppControlGetFileHashTexts(std::u16string_view path, Os::HANDLE token) {
  AppControlFileHashTexts texts;
  if (path.empty()) return texts;
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  if (TheOperationServices().ComputeFileHashes(path, md5.data(), blake2s.data(), sha256.data(), token, false)) {
    return texts;
  }
  texts.md5 = Md5ToHexW(md5);
  texts.blake2s = Sha256ToHexW(blake2s);
  texts.sha256 = Sha256ToHexW(sha256);
  return texts;
}

// A kept hash of the process image record, as 64 hex digits (zeros
// without a record).
std::u16string AppControlProcessRecordHashText(COperationInfoBase& operation, bool sha256) {
  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  FileRecord* record = operation.GetProcessRecord();
  if (record == nullptr) return std::u16string(64, u'0');
  CEventBase* event = operation.GetEvent();
  operation.EnsureRecordHashes(event != nullptr ? std::u16string_view(event->GetCanonicalImagePath())
                                                : std::u16string_view(),
                               record, false, false);
  OperationServices& services = TheOperationServices();
  return Sha256ToHexW(sha256 ? services.FileRecordSha256(record) : services.FileRecordBlake2(record));
}

// The history text: the texts of the path's uses in the last minute that
// hold no '*', each followed by '*', the last '*' removed.
std::u16string AppControlRecentHistoryText(std::u16string_view imagePath) {
  ProcessSessionSources& sources = TheProcessSessionSources();
  std::list<std::u16string> uses;
  if (!sources.HasHistory() || !sources.CollectLastMinuteUses(imagePath, uses) || uses.empty()) return {};
  std::u16string text;
  for (const std::u16string& use : uses) {
    if (use.find(u'*') != std::u16string::npos) continue;
    text.append(use).push_back(u'*');
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::string AppControlEscaped(std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); }

}  // namespace

bool WriteAppControlLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t type = event->GetOperationType();
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetCanonicalImagePath(), 99, 0, nullptr)) {
    return false;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  uint32_t detection = GetLogDetectionCode(operation);
  const int32_t resultCode = static_cast<int32_t>(operation.GetLogAction());
  const std::u16string userField = GetOperationLogUserName(operation, configuration.get());

  if (detection == kDetectionBlockedAccount) {
    std::u16string account;
    if (type == kOperationTypeSessionLogins) {
      account = GetIdentityUserName(operation);
    } else if (const size_t slash = userField.rfind(u'\\'); slash != std::u16string::npos) {
      account = userField.substr(0, slash);
    }
    const std::u16string key = ToUpperW(account) + event->GetSourceAddress() +
                               (resultCode == 1 || resultCode == 32 ? u"Block" : u"Allow");
    if (!log.Memory().InsertAppControlKey(key)) return false;
  }

  std::string logTime;
  std::string eventTime;
  const uint32_t timeSourceCode = GetCurrentLogTimeFields(logTime, eventTime, configuration.get());
  const ProcessRecordItems items = ReadProcessRecordItems(configuration.get());

  uint8_t state = CachedLogRecordState(operation);
  if ((detection == 0 || detection == 0xFFFFFFFF) && state == 3) detection = kDetectionKnownBadState;

  // The process side.
  OperationServices& services = TheOperationServices();
  const std::u16string processMd5(operation.GetProcessMd5Text());
  const std::u16string processBlake2s = AppControlProcessRecordHashText(operation, false);
  const std::u16string processSha256 = AppControlProcessRecordHashText(operation, true);
  const std::u16string processPath = operation.GetCanonicalProcessPath(true);
  FileRecord* processRecord = operation.GetProcessRecord();
  const uint64_t processFlags = MergeLogFlags(processRecord != nullptr ? services.FileRecordFlags(processRecord) : 0, 0);
  const uint64_t processUid = ResolveLogProcessUid(event->GetProcessKey());
  const int32_t classification = static_cast<int32_t>(operation.GetClassification());
  const uint8_t monitoringMode = operation.GetMonitoringSwitch();

  // The object, by detection.
  std::u16string objectText;
  std::u16string objectMd5;
  std::u16string objectBlake2s;
  std::u16string objectSha256;
  uint64_t objectFlags = 0;
  uint64_t objectSize = 0;
  uint64_t objectTime = 0;
  if (AppControlIsEmbeddedScriptCode(detection)) {
    objectText = kAppControlEmbeddedScript;
    objectMd5.assign(32, u'0');
    objectBlake2s.assign(64, u'0');
    objectSha256.assign(64, u'0');
    state = 0;
  } else if (AppControlIsSecondPathCode(detection) && !AppControlIsAutorunType(type)) {
    const Os::HANDLE token = event->GetUserToken();
    const std::u16string& secondPath = operation.GetSecondPath();
    objectText = kAppControlEmbeddedScript;
    if (event->GetProcessKey() != kAppControlSystemProcessKey &&
        (resultCode == 6 ||
         (!secondPath.empty() &&
          RunImpersonatedNoRedirect(&GetFileAttributesCall, token, secondPath.c_str(), nullptr) !=
              kAppControlUnknownAttributes))) {
      CCanonizer* canonizer = TheCanonizer();
      objectText = canonizer != nullptr ? canonizer->CanonicalizeForProcess(secondPath, token, operation.GetUserName(),
                                                                           event->GetProcessKey())
                                        : secondPath;
    }
    if (objectText.empty()) objectText = operation.GetCanonicalPath();
    if (PathRecord* pathRecord = operation.GetPathRecord(); pathRecord != nullptr) {
      services.SetPathRecordFlagBits(pathRecord, static_cast<uint32_t>(kAppControlFlagEmbeddedObject), 0);
      objectFlags = MergeLogFlags(services.PathRecordFlags(pathRecord), 0);
    } else {
      objectFlags = kAppControlFlagEmbeddedObject;
    }
    const AppControlFileHashTexts hashes = AppControlGetFileHashTexts(secondPath, token);
    objectMd5 = hashes.md5;
    objectBlake2s = hashes.blake2s;
    objectSha256 = hashes.sha256;
    objectSize = GetFileSizeByPath(secondPath, token);
    objectTime = GetFileLatestTime(secondPath, token);
    FileRecord* verdict = operation.GetOwnRecord() != nullptr && operation.PrefersOwnRecord()
                              ? operation.GetOwnRecord()
                              : operation.GetObjectRecord();
    state = verdict != nullptr ? services.FileRecordState(verdict) : 0;
  } else {
    objectText = GetOperationTargetText(operation, type);
    objectFlags = MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags());
    objectSha256 = operation.GetObjectSha256TextChecked();
    objectBlake2s = operation.GetObjectBlake2Text();
    objectMd5 = operation.GetObjectMd5Text();
    objectSize = operation.GetFileSize();
    FileRecord* objectRecord = operation.GetObjectRecord();
    objectTime = objectRecord != nullptr ? services.FileRecordFileTime(objectRecord) : 0;
    state = operation.GetRecordState();
  }

  // A hook or socket start-up seen by the script scan carries its text.
  std::u16string commandLine = event->GetCommandLine();
  if ((type == kOperationTypeExploitWsaStartup || type == kOperationTypeExploitHeuristicHook) &&
      event->GetBufferData() != nullptr && event->GetBufferSize() != 0 &&
      (event->IsAntiExploitAmsi() || event->IsInjectionAmsi())) {
    const uint8_t* data = event->GetBufferData();
    commandLine.clear();
    for (uint32_t at = 0; at + 1 < event->GetBufferSize(); at += 2) {
      const char16_t unit = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
      if (unit == 0) break;
      commandLine.push_back(unit);
    }
  }

  const std::u16string historyText =
      type == kOperationTypeBlockUrl ? event->GetUrl() : AppControlRecentHistoryText(event->GetCanonicalImagePath());

  ProcessRecordFields line;
  std::array<std::string, kProcessRecordFieldCount>& f = line.field;
  if (AppControlIsNetworkType(type)) {
    f[37] = Utf16ToUtf8(event->GetSourceAddress());
    f[38] = std::to_string(event->GetSourcePort());
    f[39] = Utf16ToUtf8(event->GetDestinationAddress());
    f[40] = std::to_string(event->GetDestinationPort());
    f[41] = std::to_string(event->GetMatchedSessionDirection());
    f[42] = std::to_string(event->GetMatchCounter());
    f[44] = Utf16ToUtf8(event->GetRemoteMachineDeviceId());
    objectMd5 = operation.GetObjectMd5Text();
    objectBlake2s = operation.GetObjectBlake2Text();
    objectSha256 = operation.GetObjectSha256TextChecked();
  }

  int32_t kind = kLineKindProcessRecord;
  if (IsKind199Line(&operation, detection, resultCode, classification)) {
    kind = kLineKindProcessRecordClassified;
    if (classification == 29 && resultCode == 39 && state == 1) state = 0;
  }

  const std::string startTime = ControllerStartTimeText(configuration.get());
  const std::string objectTimeText = FormatFileTimeUtc(objectTime);
  const std::string historyUtf8 = Utf16ToUtf8(historyText);
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  const std::string escapedProcessPath = AppControlEscaped(processPath);
  const std::string escapedObject = AppControlEscaped(objectText);
  const std::string escapedCommandLine = AppControlEscaped(commandLine);
  const std::string escapedUser = AppControlEscaped(userField);

  if (IsMergedDetectionCode(detection) && !IsItem0101600AEnabled()) {
    AppControlRecord merged;
    merged.lineKind = static_cast<uint32_t>(kind);
    merged.value3 = 5;
    merged.reportTag = items.item01012050;
    merged.agentVersion = items.agentVersion;
    merged.item03078003 = items.item03078003;
    merged.productVersion = items.productVersion;
    merged.processMd5 = Utf16ToUtf8(processMd5);
    merged.processBlake2s = Utf16ToUtf8(processBlake2s);
    merged.processPath = escapedProcessPath;
    merged.processFlags = processFlags;
    merged.objectMd5 = Utf16ToUtf8(objectMd5);
    merged.objectBlake2s = Utf16ToUtf8(objectBlake2s);
    merged.objectPath = escapedObject;
    merged.objectFlags = objectFlags;
    merged.objectTimeText = objectTimeText;
    merged.commandLine = escapedCommandLine;
    merged.classification = classification;
    merged.detectionCode = detection;
    merged.resultCode = resultCode;
    merged.monitoringMode = monitoringMode;
    merged.userText = escapedUser;
    merged.historyText = historyUtf8;
    merged.processUid = processUid;
    merged.controllerStartText = startTime;
    merged.objectSize = objectSize;
    merged.state = state;
    merged.objectSha256 = Utf16ToUtf8(objectSha256);
    merged.treeId = session.treeId;
    merged.sessionShortId = session.sessionShortId;
    merged.threadValue = session.threadValue;
    if (!MergeAppControlRecordInStore(log, merged)) return false;
  }

  // A known object of a remembered kind keeps its real paths for the
  // decanonicalization export.
  if (state == 0 && (objectFlags & kAppControlFlagRememberedPath) != 0) {
    log.RememberCanonicalPath(objectText, event->GetTargetPath(), userField);
    log.RememberCanonicalPath(processPath, event->GetImagePath(), userField);
  }

  FillProcessRecordHead(line, kind, logTime, items, processMd5, processBlake2s);
  f[9] = escapedProcessPath;
  f[10] = std::to_string(processFlags);
  f[11] = Utf16ToUtf8(objectMd5);
  f[12] = Utf16ToUtf8(objectBlake2s);
  f[13] = escapedObject;
  f[14] = std::to_string(objectFlags);
  f[15] = objectTimeText;
  f[16] = escapedCommandLine;
  f[17] = std::to_string(static_cast<uint32_t>(classification));
  f[18] = std::to_string(detection);
  f[19] = std::to_string(resultCode);
  f[20] = std::to_string(monitoringMode);
  f[21] = Utf16ToUtf8(event->GetRemoteAddress());
  f[22] = AppControlEscaped(event->GetRemoteHostName());
  f[23] = AppControlEscaped(GetLogUserName(event->GetRemoteUser(), configuration.get()));
  f[24] = escapedUser;
  f[25] = classification == 12 || classification == 14 ? "1" : "0";
  f[26] = historyUtf8.empty() ? std::string() : Base64EncodeString(historyUtf8);
  f[28] = std::to_string(processUid);
  f[29] = startTime;
  f[30] = objectTimeText;
  f[31] = std::to_string(objectSize);
  f[32] = std::to_string(state);
  f[33] = eventTime;
  f[34] = std::to_string(timeSourceCode);
  f[35] = "0";
  f[43] = std::to_string(static_cast<int32_t>(event->GetAttacker()));
  f[45] = Utf16ToUtf8(objectSha256);
  f[46] = std::to_string(static_cast<int32_t>(event->GetConnectionDenyReason()));
  f[47] = Utf16ToUtf8(event->GetRuleId());
  f[48] = FormatIntField(operation.GetExtraCode(), operation.GetAnswerCode());
  f[50] = std::to_string(session.treeId);
  f[51] = std::to_string(session.sessionShortId);
  f[52] = std::to_string(session.threadValue);
  f[53] = Utf16ToUtf8(processSha256);
  std::string text = line.Compose();

  // The first blocked-account line of a block period leaves its middle part
  // (fields 2 to 32) with the network-attack tracker, which writes it again
  // hourly while the block lasts.
  if (detection == kDetectionBlockedAccount) {
    const std::shared_ptr<StoredIntrusionLine> stored = TheStoredIntrusionLine();
    if (stored != nullptr && !stored->IsStored()) {
      std::string middle;
      for (size_t index = 2; index <= 32; ++index) {
        middle += ';';
        middle += f[index];
      }
      WriteMinimalProcessLine(log, &middle, true);
    }
  }
  if (type != kOperationTypeDpifMatch &&
      !log.Memory().IsNewProcessRecord(event->GetProcessKey(), detection, event->GetCanonicalImagePath())) {
    return false;
  }
  if (kind == kLineKindProcessRecord) SendLineToReportSink(log, event->GetEventId(), text, 0);
  return log.ValidateAndSendLine(kRecordTypeEvent, text, timeSourceCode == 1, event->GetEventId());
}

bool IsAllowedByZeroTrust(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t type = event->GetOperationType();
  const uint32_t own = AppControlOwnDetectionValue(operation);
  bool listed = false;
  switch (type) {
    case kOperationTypeCreateProcess:
    case kOperationTypeLibraryLoaded:
    case kOperationTypeExploitWsaStartup:
    case kOperationTypeExeOpenedSpecialProcess:
    case kOperationTypeOpenOnAccessFile:
    case 66:
    case 67:
    case 68:
    case 69:
    case kOperationTypeLoadVulnerableDriver:
    case kOperationTypeBlockUrl:
    case kOperationTypeDecoyDetection: listed = true; break;
    case kOperationTypeExploitHeuristicHook: listed = own != 0x018F4C85; break;
    case kOperationTypeSocketUsed:
    case kOperationTypeSessionLogins: listed = own == 0x01E7E941 || own == kDetectionBlockedAccount; break;
    case kOperationTypePeCreated:
    case kOperationTypePeModified: listed = own == 0x018FDEF2; break;
    default: break;
  }
  if (!listed) return false;

  const uint32_t detection = GetLogDetectionCode(operation);
  const int32_t resultCode = static_cast<int32_t>(operation.GetLogAction());
  const uint8_t state = CachedLogRecordState(operation);
  const int32_t classification = static_cast<int32_t>(operation.GetClassification());
  enum class Step { RecordState, Exemptions, Allow };
  Step step = Step::RecordState;
  if (resultCode == 0 || resultCode == 28 || resultCode == 29 || resultCode == 33) {
    if (own != 0) {
      step = own == 0x0124D338 || own == 0x0137F1B5 || own == 0x00796ED8 || own == 0x014E70A2 ? Step::Exemptions
                                                                                              : Step::RecordState;
    } else {
      step = state == 3 && UseNotificationAnalysisProfile(nullptr, true) ? Step::RecordState : Step::Exemptions;
    }
  }
  if (step == Step::Exemptions) {
    step = Step::Allow;
    if (resultCode == 0 && own != detection) {
      if ((type == kOperationTypeOpenOnAccessFile &&
           (detection == 0x01243A70 || detection == 0x01912EA4 || detection == 0x0190E881)) ||
          detection == 0x0190E880 || detection == 0x0190E881 || detection == 0x0190E882 || detection == 0x01912EA4) {
        step = Step::RecordState;
      }
    }
    if (step == Step::Allow && detection == 0x024E3930) step = Step::RecordState;
  }
  if (step == Step::RecordState) {
    if (!IsItem04009079Enabled() && IsRecordStateAccepted(operation, state)) {
      step = Step::Allow;
    } else {
      const uint32_t lowFlags = static_cast<uint32_t>(operation.GetOperationFlags() & 0xFFFFFFFFu);
      if (((lowFlags & kAppControlFlagCompletedAfterWait) != 0 && resultCode >= 41) ||
          (lowFlags & kAppControlFlagAnsweredFromCache) != 0) {
        step = Step::Allow;
      } else {
        return true;
      }
    }
  }
  // Zero-trust allow: a known-good verdict of the zero-trust class.
  if (state != 1 || classification != 29) return false;
  SetOperationResultCode(operation, 39);
  if (FileRecord* object = operation.GetObjectRecord(); object != nullptr) {
    TheOperationServices().SetFileRecordState(object, 0);
  }
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceZeroTrust,
                     "operation type {} of event {} allowed by zero trust", type, event->GetEventId());
  return true;
}

}  // namespace Vexo::Controller
