/*
 * Builds process-record lines (kind 99 or 199) for two sources: network connection records and
 * remote remediation actions on an event. WriteConnectionProcessLine fills the 55 fields straight
 * from a NetworkLogRecord and sends the composed text itself. WriteRemoteActionLines maps the
 * event's action id to a result code and fills a base ProcessLogRecord. It then writes either one
 * line per extended remediation entry or a single line. Each record is first completed by
 * BuildRemoteActionRecord (user, object and process hashes, file facts) and only then handed to
 * WriteProcessRecordLine.
 */
#include "controller/log/remote_action_lines.h"

#include <algorithm>

#include "controller/events/event_base.h"
#include "controller/events/event_remediation.h"
#include "controller/events/event_services.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_records.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_trace.h"
#include "controller/log/process_record_line.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/time/time_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace {

// Classification written on every remote-action record.
constexpr int32_t kRemoteActionClassificationRemoteAction = 25;

struct RemoteActionActionRow {
  int32_t actionId;
  int32_t resultCode;
};
// Action id to result code; for example, action 2 writes result code 13. Ids outside 0 to 6 have
// no row.
constexpr RemoteActionActionRow kRemoteActionActionResults[] = {{0, 34}, {1, 36}, {2, 13}, {3, 7},
                                                                {4, 10}, {5, 35}, {6, 40}};

std::string RemoteActionEscaped(std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); }

// Without a canonizer the path is returned unchanged.
std::u16string RemoteActionCanonical(std::u16string_view path, std::u16string_view user, uint64_t processId) {
  CCanonizer* canonizer = TheCanonizer();
  return canonizer != nullptr ? canonizer->CanonicalizeForProcess(path, nullptr, user, processId)
                              : std::u16string(path);
}

// One hash of a file alone, as hex text; the zero text for an empty path or
// a file that cannot be hashed.
std::u16string RemoteActionHashAlone(std::u16string_view path, int which) {
  // 32 bytes holds the largest digest; MD5 uses only the first 16.
  std::array<uint8_t, 32> bytes{};
  // which is 0 for MD5 (32 hex digits) and 1 or 2 for BLAKE2s or SHA-256 (64 digits).
  const size_t digits = which == 0 ? 32 : 64;
  if (path.empty()) return std::u16string(digits, u'0');
  // Only the requested digest gets a buffer; the other two slots are null.
  uint8_t* md5 = which == 0 ? bytes.data() : nullptr;
  uint8_t* blake2s = which == 1 ? bytes.data() : nullptr;
  uint8_t* sha256 = which == 2 ? bytes.data() : nullptr;
  // A true result is read as failure, the same reading BuildRemoteActionRecord uses, and gives the
  // all-zero text.
  if (TheOperationServices().ComputeFileHashes(path, md5, blake2s, sha256, nullptr, false)) {
    return std::u16string(digits, u'0');
  }
  // BLAKE2s and SHA-256 are both 32 bytes, so both go through Sha256ToHexW.
  return which == 0 ? Md5ToHexW(std::span<const uint8_t, 16>(bytes.data(), 16)) : Sha256ToHexW(bytes);
}

void RemoteActionFillMissingHash(std::u16string& text, std::u16string_view path, int which) {
  // Known texts are kept. A failed hash yields the zero text, which still counts as unknown.
  if (IsUnknownHashText(text)) text = RemoteActionHashAlone(path, which);
}

}  // namespace

// Fields this function leaves unset keep what the ProcessRecordFields constructor gives them; 38
// to 43 are overwritten with the connection's own values.
bool WriteConnectionProcessLine(COrlendaLog& log, const NetworkLogRecord& record) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  std::string logTime;
  std::string eventTime;
  // One clock read supplies the log time, the event time and the time-source code used in field 34
  // and for SendLine's flag.
  const uint32_t code = GetCurrentLogTimeFields(logTime, eventTime, configuration.get());
  const std::string startTime = ControllerStartTimeText(configuration.get());
  const ProcessRecordItems items = ReadProcessRecordItems(configuration.get());
  int32_t kind = kLineKindProcessRecord;
  // A DPIF match with any rule type other than 1 is written as kind 199. In switch mode two such a
  // line is dropped, yet true is returned as if it was written.
  if (record.operationKind == kOperationTypeDpifMatch && record.dpifRuleType != 1) {
    kind = kLineKindProcessRecordClassified;
    if (IsSwitchModeTwo(configuration.get())) return true;
  }
  // The same escaped user name fills both fields 23 and 24.
  const std::string user = RemoteActionEscaped(GetLogUserName(record.user, configuration.get()));
  ProcessRecordFields line;
  std::array<std::string, kProcessRecordFieldCount>& f = line.field;
  FillProcessRecordHead(line, kind, logTime, items, record.processMd5, record.processBlake2s);
  f[9] = RemoteActionEscaped(record.canonicalImagePath);
  f[10] = "0";
  f[11] = Utf16ToUtf8(record.objectMd5);
  f[12] = Utf16ToUtf8(record.objectBlake2s);
  f[13] = RemoteActionEscaped(record.canonicalObjectPath);
  f[14] = "0";
  f[17] = std::to_string(static_cast<int32_t>(record.classification));
  f[18] = std::to_string(record.detectionCode);
  f[19] = std::to_string(static_cast<int32_t>(record.resultCode));
  f[20] = std::to_string(items.monitoringMode);
  f[21] = Utf16ToUtf8(record.destinationAddress);
  f[22] = RemoteActionEscaped(record.extraText);
  f[23] = user;
  f[24] = user;
  f[25] = "0";
  f[28] = std::to_string(record.processUid);
  f[29] = startTime;
  f[30] = FormatFileTimeUtc(0);
  f[31] = "0";
  f[32] = "0";
  f[33] = eventTime;
  f[34] = std::to_string(code);
  f[35] = "0";
  f[37] = Utf16ToUtf8(record.destinationAddress);
  f[38] = std::to_string(record.remotePort);
  f[39] = Utf16ToUtf8(record.sourceAddress);
  f[40] = std::to_string(record.localPort);
  f[41] = std::to_string(static_cast<int32_t>(record.sessionDirection));
  f[42] = std::to_string(record.matchCounter);
  f[43] = std::to_string(static_cast<int32_t>(record.attacker));
  f[44] = Utf16ToUtf8(record.remoteMachineDeviceId);
  f[45] = Utf16ToUtf8(record.objectSha256);
  f[46] = std::to_string(static_cast<int32_t>(record.connectionDenyReason));
  f[47] = Utf16ToUtf8(record.ruleId);
  f[50] = std::to_string(record.treeId);
  f[51] = std::to_string(record.sessionShortId);
  f[52] = std::to_string(record.threadValue);
  std::string text = line.Compose();
  // Only kind-99 lines go to the report sink, with event id 0 and value 0.
  if (kind == kLineKindProcessRecord) SendLineToReportSink(log, 0, text, 0);
  return log.SendLine(kRecordTypeEvent, text, code == 1, 0);
}

// Linear search of the seven rows. For example, an unknown id such as 9 gives -1, and
// WriteRemoteActionLines then writes no line.
int32_t RemoteActionResultCode(int32_t actionId) {
  for (const RemoteActionActionRow& row : kRemoteActionActionResults) {
    if (row.actionId == actionId) return row.resultCode;
  }
  return -1;
}

// Packs 28 bytes: byte 0 holds the length 28 and bytes 1 to 3 stay zero. It copies value bytes
// 8–11, 16–19 and 20–35 into bytes 4, 8 and 12 on; value bytes 0–7 and 36–39 are not used. The 28
// bytes encode to 40 Base64 characters.
std::string InfoDiscardRecordText(const std::array<uint8_t, 40>& value) {
  std::array<uint8_t, 28> record{};
  record[0] = 28;
  std::copy_n(value.begin() + 8, 4, record.begin() + 4);     // the low 32 bits of the size
  std::copy_n(value.begin() + 16, 4, record.begin() + 8);    // the 32-bit value
  std::copy_n(value.begin() + 20, 16, record.begin() + 12);  // the MD5
  return Base64Encode(record.data(), static_cast<uint32_t>(record.size()));
}

// Completes a record in place before it is written: object user and process id from the session
// history, then object hashes and file facts, then process hashes. Only hash texts that are still
// unknown are replaced.
void BuildRemoteActionRecord(COperationInfoBase& operation, ProcessLogRecord& record) {
  CEventBase* event = operation.GetEvent();
  OperationServices& services = TheOperationServices();
  uint64_t processId = 0;
  ProcessSessionSources& sources = TheProcessSessionSources();
  // A history process overwrites any user already in the record.
  if (record.objectProcessUid != 0 && sources.HasHistory()) {
    // The history's process of the uid gives its id, its image (when the
    // record names no object) and its user.
    if (std::unique_ptr<SessionProcess> process = sources.ProcessByUid(record.objectProcessUid)) {
      processId = process->ProcessId();
      if (record.objectPath.empty()) record.objectPath = process->ImagePath();
      record.user = process->UserText();
    }
  }
  if (record.objectPath.empty()) {
    // Without an object path, the fixed remote-action texts stand in for the object, and no
    // hashing is done.
    record.objectMd5 = kRemoteActionMd5;
    record.objectPath = kRemoteActionPath;
    record.objectBlake2s = kRemoteActionBlake2s;
  } else {
    IVexoInterface* provider = TheEventServices().HostServiceProvider();
    if (record.user.empty() && event != nullptr) {
      Os::HANDLE token = event->GetTargetUserToken();
      // The target user's token is preferred; the event's own user token is the fallback.
      if (token == nullptr) token = event->GetUserToken();
      record.user = GetProcessUserName(token, provider, processId);
    }
    FileRecord* file = nullptr;
    uint8_t found = 0;
    if (OperationSucceeded(operation.ResolveFileRecord(record.objectPath, &file, &found, 0)) && file != nullptr) {
      if (IsUnknownHashText(record.objectMd5)) record.objectMd5 = Md5ToHexW(services.FileRecordMd5(file));
      if (IsUnknownHashText(record.objectBlake2s)) record.objectBlake2s = Sha256ToHexW(services.FileRecordBlake2(file));
      if (IsUnknownHashText(record.objectSha256)) record.objectSha256 = Sha256ToHexW(services.FileRecordSha256(file));
      record.objectFlags = services.FileRecordFlags(file);
      record.objectFileTime = services.FileRecordFileTime(file);
      record.state = services.FileRecordState(file);
      // The file record is released without changes once its values are copied.
      services.ReleaseFileRecord(file, kRecordUnchanged);
    }
    // When neither MD5 nor BLAKE2s came from the file record, all three are hashed in one call.
    if (IsUnknownHashText(record.objectMd5) && IsUnknownHashText(record.objectBlake2s)) {
      std::array<uint8_t, 16> md5{};
      std::array<uint8_t, 32> blake2s{};
      std::array<uint8_t, 32> sha256{};
      if (!services.ComputeFileHashes(record.objectPath, md5.data(), blake2s.data(), sha256.data(), nullptr, false)) {
        record.objectMd5 = Md5ToHexW(md5);
        record.objectBlake2s = Sha256ToHexW(blake2s);
        record.objectSha256 = Sha256ToHexW(sha256);
      }
    }
    // Any hash still unknown is computed alone, so each text ends either filled or as zeros.
    RemoteActionFillMissingHash(record.objectMd5, record.objectPath, 0);
    RemoteActionFillMissingHash(record.objectBlake2s, record.objectPath, 1);
    RemoteActionFillMissingHash(record.objectSha256, record.objectPath, 2);
  }
  // Also covers records that took the fixed object texts.
  if (record.user.empty() && event != nullptr) {
    record.user = GetProcessUserName(event->GetUserToken(), TheEventServices().HostServiceProvider(), processId);
  }
  // The fixed remote-action process path is never resolved or hashed. The process's SHA-256 is not
  // filled here.
  if (!record.processPath.empty() && record.processPath != kRemoteActionPath) {
    FileRecord* image = nullptr;
    uint8_t found = 0;
    if (OperationSucceeded(operation.ResolveFileRecord(record.processPath, &image, &found, 0)) && image != nullptr) {
      if (IsUnknownHashText(record.processMd5)) record.processMd5 = Md5ToHexW(services.FileRecordMd5(image));
      if (IsUnknownHashText(record.processBlake2s)) {
        record.processBlake2s = Sha256ToHexW(services.FileRecordBlake2(image));
      }
      record.processFlags = services.FileRecordFlags(image);
      services.ReleaseFileRecord(image, kRecordUnchanged);
    }
    RemoteActionFillMissingHash(record.processMd5, record.processPath, 0);
    RemoteActionFillMissingHash(record.processBlake2s, record.processPath, 1);
  }
  // The history's process id is used only when the record carries none.
  if (record.processId == 0) record.processId = processId;
}

void WriteRemoteActionLines(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return;
  const int32_t actionId = event->GetRemediationActionId();
  const int32_t resultCode = RemoteActionResultCode(actionId);
  // An unmapped action id writes nothing and leaves a warning trace.
  if (resultCode < 0) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelWarning, kLogTraceLineDropped,
                       "remote action {} of event {} unknown: no line", actionId, event->GetEventId());
    return;
  }
  ProcessLogRecord base;
  base.classification = kRemoteActionClassificationRemoteAction;
  base.resultCode = resultCode;
  base.detectionCode = 0;
  base.remoteHost = GetComputerNameText();
  base.processId = event->GetProcessKey();
  // Process key 0 means no process: the fixed remote-action texts stand in for its path and
  // hashes.
  if (base.processId == 0) {
    base.processMd5 = kRemoteActionMd5;
    base.processPath = kRemoteActionPath;
    base.processBlake2s = kRemoteActionBlake2s;
  } else {
    base.processPath = event->GetCanonicalImagePath();
    base.remoteUser = operation.GetUserName();
    base.processMd5 = operation.GetProcessMd5Text();
  }
  const auto* remediation = dynamic_cast<const CEventRemediation*>(event);
  // Actions 2, 3 and 4 on a remediation event with extended results write one line per entry.
  // Otherwise a single line is written.
  const bool perEntry = (actionId == 2 || actionId == 3 || actionId == 4) && remediation != nullptr &&
                        !remediation->ExtendedResults().empty();
  if (perEntry) {
    for (const RemediationResultEntry& entry : remediation->ExtendedResults()) {
      // Each entry starts from its own copy of the base record.
      ProcessLogRecord record = base;
      record.objectProcessUid = entry.processId;
      record.objectPath = entry.path;
      // An entry result of 0 is written as 1; any other result is written as 0.
      record.number = entry.result == 0 ? 1 : 0;
      // The user and process id used here are those of the base copy, before
      // BuildRemoteActionRecord changes them.
      const std::string canonical = Utf16ToUtf8(RemoteActionCanonical(entry.path, record.user, record.processId));
      if (actionId == 2) {
        record.narrowText = EscapeLogField(canonical);
      } else {
        uint64_t size = 0;
        // Bytes 8 to 15 are read little-endian. For example, byte 8 = 0x10 and byte 9 = 0x02, with
        // the rest zero, give 0x0210 = 528.
        for (int index = 7; index >= 0; --index) size = (size << 8) | entry.infoDiscard[8 + index];
        record.objectSize = size;
        std::array<uint8_t, 16> md5{};
        std::copy_n(entry.infoDiscard.begin() + 20, 16, md5.begin());
        // An all-zero MD5 is skipped and left for BuildRemoteActionRecord to fill.
        if (std::any_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte != 0; }))
          record.objectMd5 = Md5ToHexW(md5);
        // Produces "Path=<canonical>*InfoDiscard=<Base64>", escaped as a whole.
        record.narrowText =
            EscapeLogField("Path=" + canonical + "*InfoDiscard=" + InfoDiscardRecordText(entry.infoDiscard));
      }
      BuildRemoteActionRecord(operation, record);
      WriteProcessRecordLine(log, record, event->GetEventId());
    }
    return;
  }
  ProcessLogRecord record = base;
  // The single line carries the event's remediation result unchanged.
  record.number = event->GetRemediationResult();
  BuildRemoteActionRecord(operation, record);
  // The action text is set after the record is built. Actions 0 and 1 take the remote host name,
  // and action 6 takes the parameter user name when parameters exist. Other actions keep the base
  // record's text.
  if (actionId == 0 || actionId == 1) {
    record.narrowText = Utf16ToUtf8(event->GetRemoteHostName());
  } else if (actionId == 6 && event->GetRemediationActionParams() != nullptr) {
    record.narrowText = Utf16ToUtf8(event->GetRemediationActionParams()->userName);
  }
  WriteProcessRecordLine(log, record, event->GetEventId());
}

}  // namespace Vexo::Controller
