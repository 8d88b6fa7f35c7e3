#include "controller/log/app_control_line.h"

#include <list>
#include <string>

#include "controller/events/event_base.h"
#include "controller/log/line_scratch.h"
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
#include "managers/derived_config.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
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

bool AppControlIsAutorunType(uint32_t type) {
  return type == kOperationTypeOpenOnAccessFile ||
         (type >= kOperationTypeCreateFileInAutorunPath && type <= kOperationTypeModifyValueInAutorunKey);
}

bool AppControlIsEmbeddedScriptCode(uint32_t code) { return code >= 0x0137F1B1 && code <= 0x0137F1B3; }

bool AppControlIsSecondPathCode(uint32_t code) {
  return code == 0x01243A70 || code == 0x0190E882 || code == 0x01912EA4;
}

// The operation's own detection value: its detection code when set, else
// the detection of the file record that holds its verdict, else 0.
uint32_t AppControlOwnDetectionValue(COperationInfoBase& operation) {
  const uint32_t own = operation.GetDetectionCode();
  if (own != 0 && own != 0xFFFFFFFF) return own;
  FileRecord* record = operation.GetOwnRecord() != nullptr && operation.PrefersOwnRecord()
                           ? operation.GetOwnRecord()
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
Sha256HexDigits AppControlProcessRecordHashText(COperationInfoBase& operation, bool sha256) {
  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  FileRecord* record = operation.GetProcessRecord();
  if (record == nullptr) return Sha256HexDigits();
  CEventBase* event = operation.GetEvent();
  operation.EnsureRecordHashes(event != nullptr ? std::u16string_view(event->GetCanonicalImagePath())
                                                : std::u16string_view(),
                               record, false, false);
  OperationServices& services = TheOperationServices();
  return Sha256HexDigits(sha256 ? services.FileRecordSha256(record) : services.FileRecordBlake2(record));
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

// The connection block of a network match or an access-control report
// (fields 37 to 42 and 44). A line without one keeps these values: empty
// addresses, ports and direction 0, match counter 1.
struct AppControlConnection {
  std::u16string sourceAddress;
  uint16_t sourcePort = 0;
  std::u16string destinationAddress;
  uint16_t destinationPort = 0;
  uint32_t direction = 0;
  uint32_t matchCounter = 1;
  std::u16string remoteDevice;
};

// The values of one application-control line, in the order the writer
// gathers them: the verdict, the process that acted, the object it acted on,
// the connection, and the texts that the merged record and the line share.
struct AppControlLineValues {
  uint32_t detection = 0;
  int32_t resultCode = 0;
  std::u16string userField;
  EventDateTime times;
  ProcessRecordItems items;
  uint8_t state = 0;
  int32_t kind = kLineKindProcessRecord;

  // Texts the operation keeps are viewed there, not copied.
  WideFieldText processMd5;
  Sha256HexDigits processBlake2s;
  Sha256HexDigits processSha256;
  WideFieldText processPath;
  uint64_t processFlags = 0;
  uint64_t processUid = 0;
  int32_t classification = 0;
  uint8_t monitoringMode = 0;

  WideFieldText objectText;
  WideFieldText objectMd5;
  WideFieldText objectBlake2s;
  WideFieldText objectSha256;
  uint64_t objectFlags = 0;
  uint64_t objectSize = 0;
  uint64_t objectTime = 0;

  std::u16string commandLine;
  std::u16string historyText;
  AppControlConnection connection;

  std::string startTime;
  std::string objectTimeText;
  std::string historyUtf8;
  ProcessSessionValues session;
};

// The verdict the line reports: detection, result code and user, the log
// times, the item texts and the record state. False when a blocked-account
// line of the same account, source address and answer was written before.
bool ReadAppControlVerdict(COrlendaLog& log, COperationInfoBase& operation, CEventBase* event, uint32_t type,
                           IConfigurable* configuration, AppControlLineValues& values) {
  values.detection = GetLogDetectionCode(operation);
  values.resultCode = static_cast<int32_t>(operation.GetLogAction());
  values.userField = GetOperationLogUserName(operation, configuration);

  if (values.detection == kDetectionBlockedAccount) {
    std::u16string account;
    if (type == kOperationTypeSessionLogins) {
      account = GetIdentityUserName(operation);
    } else if (const size_t slash = values.userField.rfind(u'\\'); slash != std::u16string::npos) {
      account = values.userField.substr(0, slash);
    }
    const std::u16string key = ToUpperW(account) + event->GetSourceAddress() +
                               (values.resultCode == 1 || values.resultCode == 32 ? u"Block" : u"Allow");
    if (!log.Memory().InsertAppControlKey(key)) return false;
  }

  values.times = RecordLineDateTime(configuration);
  values.items = ReadProcessRecordItems(configuration);

  values.state = CachedLogRecordState(operation);
  if ((values.detection == 0 || values.detection == 0xFFFFFFFF) && values.state == 3) {
    values.detection = kDetectionKnownBadState;
  }
  return true;
}

// The process side: the image hashes, canonical path, record flags and
// unique id of the process that acted, and the operation's classification
// and monitoring switch.
void ReadAppControlProcessSide(COperationInfoBase& operation, CEventBase* event, AppControlLineValues& values) {
  OperationServices& services = TheOperationServices();
  values.processMd5 = operation.GetProcessMd5Text();
  values.processBlake2s = AppControlProcessRecordHashText(operation, false);
  values.processSha256 = AppControlProcessRecordHashText(operation, true);
  values.processPath = operation.GetCanonicalProcessPath(true);
  FileRecord* processRecord = operation.GetProcessRecord();
  values.processFlags = MergeLogFlags(processRecord != nullptr ? services.FileRecordFlags(processRecord) : 0, 0);
  values.processUid = ResolveLogProcessUid(event->GetProcessKey());
  values.classification = static_cast<int32_t>(operation.GetClassification());
  values.monitoringMode = operation.GetMonitoringSwitch();
}

// The object of a detection on a second path: the embedded-script marker,
// or the second path made canonical for the acting process when that file
// exists (or the operation was answered 6), else the operation's canonical
// path; its hashes, size and time are those of the second path's file.
void ReadSecondPathObject(COperationInfoBase& operation, CEventBase* event, AppControlLineValues& values) {
  OperationServices& services = TheOperationServices();
  const Os::HANDLE token = event->GetUserToken();
  const std::u16string& secondPath = operation.GetSecondPath();
  values.objectText = kAppControlEmbeddedScript;
  if (event->GetProcessKey() != kAppControlSystemProcessKey &&
      (values.resultCode == 6 ||
       (!secondPath.empty() && RunImpersonatedNoRedirect(&GetFileAttributesCall, token, secondPath.c_str(), nullptr) !=
                                   kAppControlUnknownAttributes))) {
    // The canonical text is made here and kept by the values; the second
    // path is the operation's own and viewed there.
    if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) {
      values.objectText =
          canonizer->CanonicalizeForProcess(secondPath, token, operation.GetUserName(), event->GetProcessKey());
    } else {
      values.objectText = secondPath;
    }
  }
  if (values.objectText.empty()) values.objectText = operation.GetCanonicalPath();
  if (PathRecord* pathRecord = operation.GetPathRecord(); pathRecord != nullptr) {
    services.SetPathRecordFlagBits(pathRecord, static_cast<uint32_t>(kAppControlFlagEmbeddedObject), 0);
    values.objectFlags = MergeLogFlags(services.PathRecordFlags(pathRecord), 0);
  } else {
    values.objectFlags = kAppControlFlagEmbeddedObject;
  }
  const AppControlFileHashTexts hashes = AppControlGetFileHashTexts(secondPath, token);
  values.objectMd5 = std::u16string(hashes.md5);
  values.objectBlake2s = std::u16string(hashes.blake2s);
  values.objectSha256 = std::u16string(hashes.sha256);
  values.objectSize = GetFileSizeByPath(secondPath, token);
  values.objectTime = GetFileLatestTime(secondPath, token);
  FileRecord* verdict = operation.GetOwnRecord() != nullptr && operation.PrefersOwnRecord()
                            ? operation.GetOwnRecord()
                            : operation.GetObjectRecord();
  values.state = verdict != nullptr ? services.FileRecordState(verdict) : 0;
}

// The object, by detection: the embedded-script marker with zero hashes, the
// object of a second path, or the operation's own target and its record.
void ReadAppControlObject(COperationInfoBase& operation, CEventBase* event, uint32_t type,
                          AppControlLineValues& values) {
  if (AppControlIsEmbeddedScriptCode(values.detection)) {
    values.objectText = kAppControlEmbeddedScript;
    values.objectMd5 = std::u16string(32, u'0');
    values.objectBlake2s = std::u16string(64, u'0');
    values.objectSha256 = std::u16string(64, u'0');
    values.state = 0;
  } else if (AppControlIsSecondPathCode(values.detection) && !AppControlIsAutorunType(type)) {
    ReadSecondPathObject(operation, event, values);
  } else {
    values.objectText = GetOperationTargetField(operation, type);
    values.objectFlags = MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags());
    values.objectSha256 = operation.GetObjectSha256TextChecked();
    values.objectBlake2s = operation.GetObjectBlake2Text();
    values.objectMd5 = operation.GetObjectMd5Text();
    values.objectSize = operation.GetFileSize();
    FileRecord* objectRecord = operation.GetObjectRecord();
    values.objectTime = objectRecord != nullptr ? TheOperationServices().FileRecordFileTime(objectRecord) : 0;
    values.state = operation.GetRecordState();
  }
}

// The event's command line; a hook or socket start-up seen by the script
// scan carries its text.
std::u16string AppControlCommandLine(CEventBase* event, uint32_t type) {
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
  return commandLine;
}

// The connection of a network match or an access-control report; such a
// line names the object by the operation's own hashes.
void ReadAppControlConnection(COperationInfoBase& operation, CEventBase* event, AppControlLineValues& values) {
  AppControlConnection& connection = values.connection;
  connection.sourceAddress = event->GetSourceAddress();
  connection.sourcePort = event->GetSourcePort();
  connection.destinationAddress = event->GetDestinationAddress();
  connection.destinationPort = event->GetDestinationPort();
  connection.direction = event->GetMatchedSessionDirection();
  connection.matchCounter = event->GetMatchCounter();
  connection.remoteDevice = event->GetRemoteMachineDeviceId();
  values.objectMd5 = operation.GetObjectMd5Text();
  values.objectBlake2s = operation.GetObjectBlake2Text();
  values.objectSha256 = operation.GetObjectSha256TextChecked();
}

// The texts that the merged record and the line share.
void ComposeAppControlTexts(COperationInfoBase& operation, IConfigurable* configuration, AppControlLineValues& values) {
  values.startTime = ControllerStartTimeText(configuration);
  values.objectTimeText = FormatFileTimeUtc(values.objectTime);
  values.historyUtf8 = RecordLineText(values.historyText);
  values.session = GetProcessSessionValues(operation);
}

// Hands the line of a merged detection code to the log store's merge: true
// when it is to be written now.
bool MergeAppControlLine(COrlendaLog& log, const AppControlLineValues& values) {
  AppControlRecord merged;
  merged.lineKind = static_cast<uint32_t>(values.kind);
  merged.value3 = 5;
  merged.reportTag = values.items.item01012050;
  merged.agentVersion = values.items.agentVersion;
  merged.item03078003 = values.items.item03078003;
  merged.productVersion = values.items.productVersion;
  merged.processMd5 = RecordLineText(values.processMd5);
  merged.processBlake2s = std::string(values.processBlake2s.View());
  merged.processPath = RecordLineEscaped(values.processPath);
  merged.processFlags = values.processFlags;
  merged.objectMd5 = RecordLineText(values.objectMd5);
  merged.objectBlake2s = RecordLineText(values.objectBlake2s);
  merged.objectPath = RecordLineEscaped(values.objectText);
  merged.objectFlags = values.objectFlags;
  merged.objectTimeText = values.objectTimeText;
  merged.commandLine = RecordLineEscaped(values.commandLine);
  merged.classification = values.classification;
  merged.detectionCode = values.detection;
  merged.resultCode = values.resultCode;
  merged.monitoringMode = values.monitoringMode;
  merged.userText = RecordLineEscaped(values.userField);
  merged.historyText = values.historyUtf8;
  merged.processUid = values.processUid;
  merged.controllerStartText = values.startTime;
  merged.objectSize = values.objectSize;
  merged.state = values.state;
  merged.objectSha256 = RecordLineText(values.objectSha256);
  merged.treeId = values.session.treeId;
  merged.sessionShortId = values.session.sessionShortId;
  merged.threadValue = values.session.threadValue;
  return MergeAppControlRecordInStore(log, merged);
}

// Where fields 2 to 32 of a composed line lie: from the separator before
// field 2 to the one before field 33.
struct AppControlMiddle {
  size_t begin = 0;
  size_t end = 0;
};

// The most bytes the line can take: every number at its longest, every text
// escaped at three bytes a unit.
size_t AppControlLineBound(const AppControlLineValues& v, std::u16string_view remoteAddress,
                           std::u16string_view remoteHost, std::u16string_view remoteUser, std::u16string_view ruleId,
                           std::string_view historyBase64, std::string_view extraField) {
  using W = LogLineWriter;
  const AppControlConnection& c = v.connection;
  return kProcessRecordFieldCount + 24 * W::kNumberBound + 2 * W::kFieldTextBound + W::Bound(v.items.item01012050) +
         W::Bound(v.items.agentVersion) + W::Bound(v.items.item03078003) + W::Bound(v.items.productVersion) +
         W::Bound(v.processMd5) + W::Bound(v.processBlake2s.View()) + W::Bound(v.processPath) + W::Bound(v.objectMd5) +
         W::Bound(v.objectBlake2s) + W::Bound(v.objectText) + 2 * W::Bound(v.objectTimeText) + W::Bound(v.commandLine) +
         W::Bound(remoteAddress) + W::Bound(remoteHost) + W::Bound(remoteUser) + W::Bound(v.userField) +
         W::Bound(historyBase64) + W::Bound(v.startTime) + W::Bound(c.sourceAddress) + W::Bound(c.destinationAddress) +
         W::Bound(c.remoteDevice) + W::Bound(v.objectSha256) + W::Bound(ruleId) + W::Bound(extraField) +
         W::Bound(v.processSha256.View());
}

// The line's 55 fields written in place at the end of `line`: the head, the
// process and the object, the verdict, the remote side and user, the
// history, the times, the connection and the session (27, 36, 49 and 54
// stay empty). Wide texts are written as their UTF-8, escaped where the
// field is.
void ComposeAppControlLine(std::string& line, COperationInfoBase& operation, CEventBase* event,
                           IConfigurable* configuration, const AppControlLineValues& v, AppControlMiddle& middle) {
  const std::u16string& remoteAddress = event->GetRemoteAddress();
  const std::u16string& remoteHost = event->GetRemoteHostName();
  const std::u16string remoteUser = GetLogUserName(event->GetRemoteUser(), configuration);
  const std::u16string ruleId = event->GetRuleId();
  const std::string historyBase64 = v.historyUtf8.empty() ? std::string() : Base64EncodeString(v.historyUtf8);
  const std::string extraField = FormatIntField(operation.GetExtraCode(), operation.GetAnswerCode());
  const AppControlConnection& c = v.connection;

  LogLineWriter writer(line);
  char* const start =
      writer.Reserve(AppControlLineBound(v, remoteAddress, remoteHost, remoteUser, ruleId, historyBase64, extraField));
  char* out = start;
  out = PutSigned(out, v.kind);
  *out++ = ';';
  out = PutField(out, v.times.logTime);
  middle.begin = static_cast<size_t>(out - line.data());
  out = PutRaw(out, ";5;");
  out = PutRaw(out, v.items.item01012050);
  *out++ = ';';
  out = PutRaw(out, v.items.agentVersion);
  *out++ = ';';
  out = PutRaw(out, v.items.item03078003);
  *out++ = ';';
  out = PutRaw(out, v.items.productVersion);
  *out++ = ';';
  out = PutText(out, v.processMd5);
  *out++ = ';';
  out = PutRaw(out, v.processBlake2s.View());
  *out++ = ';';
  out = PutEscaped(out, v.processPath);
  *out++ = ';';
  out = PutUnsigned(out, v.processFlags);
  *out++ = ';';
  out = PutText(out, v.objectMd5);
  *out++ = ';';
  out = PutText(out, v.objectBlake2s);
  *out++ = ';';
  out = PutEscaped(out, v.objectText);
  *out++ = ';';
  out = PutUnsigned(out, v.objectFlags);
  *out++ = ';';
  out = PutRaw(out, v.objectTimeText);
  *out++ = ';';
  out = PutEscaped(out, v.commandLine);
  *out++ = ';';
  out = PutUnsigned(out, static_cast<uint32_t>(v.classification));
  *out++ = ';';
  out = PutUnsigned(out, v.detection);
  *out++ = ';';
  out = PutSigned(out, v.resultCode);
  *out++ = ';';
  out = PutUnsigned(out, v.monitoringMode);
  *out++ = ';';
  out = PutText(out, remoteAddress);
  *out++ = ';';
  out = PutEscaped(out, remoteHost);
  *out++ = ';';
  out = PutEscaped(out, remoteUser);
  *out++ = ';';
  out = PutEscaped(out, v.userField);
  *out++ = ';';
  *out++ = v.classification == 12 || v.classification == 14 ? '1' : '0';
  *out++ = ';';
  out = PutRaw(out, historyBase64);
  out = PutRaw(out, ";;");
  out = PutUnsigned(out, v.processUid);
  *out++ = ';';
  out = PutRaw(out, v.startTime);
  *out++ = ';';
  out = PutRaw(out, v.objectTimeText);
  *out++ = ';';
  out = PutUnsigned(out, v.objectSize);
  *out++ = ';';
  out = PutUnsigned(out, v.state);
  middle.end = static_cast<size_t>(out - line.data());
  *out++ = ';';
  out = PutField(out, v.times.isoTime);
  *out++ = ';';
  out = PutUnsigned(out, v.times.code);
  out = PutRaw(out, ";0;;");
  out = PutText(out, c.sourceAddress);
  *out++ = ';';
  out = PutUnsigned(out, c.sourcePort);
  *out++ = ';';
  out = PutText(out, c.destinationAddress);
  *out++ = ';';
  out = PutUnsigned(out, c.destinationPort);
  *out++ = ';';
  out = PutUnsigned(out, c.direction);
  *out++ = ';';
  out = PutUnsigned(out, c.matchCounter);
  *out++ = ';';
  out = PutSigned(out, static_cast<int32_t>(event->GetAttacker()));
  *out++ = ';';
  out = PutText(out, c.remoteDevice);
  *out++ = ';';
  out = PutText(out, v.objectSha256);
  *out++ = ';';
  out = PutSigned(out, static_cast<int32_t>(event->GetConnectionDenyReason()));
  *out++ = ';';
  out = PutText(out, ruleId);
  *out++ = ';';
  out = PutRaw(out, extraField);
  out = PutRaw(out, ";;");
  out = PutUnsigned(out, v.session.treeId);
  *out++ = ';';
  out = PutUnsigned(out, v.session.sessionShortId);
  *out++ = ';';
  out = PutUnsigned(out, v.session.threadValue);
  *out++ = ';';
  out = PutRaw(out, v.processSha256.View());
  *out++ = ';';
  writer.Commit(out);
}

// The first blocked-account line of a block period leaves its middle part
// (fields 2 to 32, each after its separator) with the network-attack
// tracker, which writes it again hourly while the block lasts.
void LeaveBlockedAccountLineWithTracker(COrlendaLog& log, const std::string& line, const AppControlMiddle& middle) {
  const std::shared_ptr<StoredIntrusionLine> stored = TheStoredIntrusionLine();
  if (stored != nullptr && !stored->IsStored()) {
    std::string text = line.substr(middle.begin, middle.end - middle.begin);
    WriteMinimalProcessLine(log, &text, true);
  }
}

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
  AppControlLineValues values;
  if (!ReadAppControlVerdict(log, operation, event, type, configuration.get(), values)) return false;
  ReadAppControlProcessSide(operation, event, values);
  ReadAppControlObject(operation, event, type, values);
  values.commandLine = AppControlCommandLine(event, type);
  values.historyText =
      type == kOperationTypeBlockUrl ? event->GetUrl() : AppControlRecentHistoryText(event->GetCanonicalImagePath());

  if (AppControlIsNetworkType(type)) ReadAppControlConnection(operation, event, values);

  if (IsKind199Line(&operation, values.detection, values.resultCode, values.classification)) {
    values.kind = kLineKindProcessRecordClassified;
    if (values.classification == 29 && values.resultCode == 39 && values.state == 1) values.state = 0;
  }

  ComposeAppControlTexts(operation, configuration.get(), values);
  if (IsMergedDetectionCode(values.detection) && !IsItem0101600AEnabled() && !MergeAppControlLine(log, values)) {
    return false;
  }

  // A known object of a remembered kind keeps its real paths for the
  // decanonicalization export.
  if (values.state == 0 && (values.objectFlags & kAppControlFlagRememberedPath) != 0) {
    log.RememberCanonicalPath(values.objectText, event->GetTargetPath(), values.userField);
    log.RememberCanonicalPath(values.processPath, event->GetImagePath(), values.userField);
  }

  LineScratch scratch;
  std::string& text = scratch.Line();
  AppControlMiddle middle;
  ComposeAppControlLine(text, operation, event, configuration.get(), values, middle);
  if (values.detection == kDetectionBlockedAccount) LeaveBlockedAccountLineWithTracker(log, text, middle);
  if (type != kOperationTypeDpifMatch &&
      !log.Memory().IsNewProcessRecord(event->GetProcessKey(), values.detection, event->GetCanonicalImagePath())) {
    return false;
  }
  if (values.kind == kLineKindProcessRecord) SendLineToReportSink(log, event->GetEventId(), text, 0);
  return log.ValidateAndSendLine(kRecordTypeEvent, text, values.times.code == 1, event->GetEventId());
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
    case kOperationTypeDecoyDetection:
      listed = true;
      break;
    case kOperationTypeExploitHeuristicHook:
      listed = own != 0x018F4C85;
      break;
    case kOperationTypeSocketUsed:
    case kOperationTypeSessionLogins:
      listed = own == 0x01E7E941 || own == kDetectionBlockedAccount;
      break;
    case kOperationTypePeCreated:
    case kOperationTypePeModified:
      listed = own == 0x018FDEF2;
      break;
    default:
      break;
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
