/*
 * Builds the process-record line from a ProcessLogRecord, as the plain kind or the classified
 * kind, and sends it. It also holds shared helpers for reading configuration items, canonizing
 * paths, filling hash texts and forwarding lines to a report sink. WriteProcessRecordLine runs a
 * fixed order of steps: store drop test, kind choice, item and time reads, path canonization,
 * detection adjustment, excluded-folder test, hashes and session data, escaping, an optional merge
 * in the log store, field fill, a repeat test in the log memory, then forwarding and sending.
 * RecordLineValues carries the intermediate results between the helpers, while the record itself
 * is also changed in place. The only process-wide state is the controller start time and the
 * cached version decision, both held in atomics.
 */
#include "controller/log/process_record_line.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "controller/events/event_base.h"
#include "controller/events/event_services.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_records.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/merge_records.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/config/agent_version.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/system/process_user_cache.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/time/time_text.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"
#include "managers/derived_config.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"
#include "hostapi/detection_report_sink.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// ReadProcessRecordItems reads the four items, which fill head fields 3, 5 and 6 and field 20. The
// detection constants drive the substituted hashes, the command-rule test and the rewritten-PE
// test. Classification 25 marks a remote action, which skips both the detection adjustment and the
// classified kind.
constexpr uint32_t kRecordLineItemReportTag = 0x01012050;
constexpr uint32_t kRecordLineItem03078003 = 0x03078003;
constexpr uint32_t kRecordLineItemProductVersion = 0x04009015;
constexpr uint32_t kRecordLineItemMonitoringMode = 0x01012009;
constexpr const char16_t* kReportSinkVersion = u"03.21.00.0001";
constexpr uint32_t kRecordLineDetectionSubstitutedHashes = 0x018F58B2;
constexpr uint32_t kRecordLineDetectionCommandRule = 0x01243A70;
constexpr uint32_t kRecordLineDetectionPeRewritten = 0x018FDEF2;
constexpr int32_t kRecordLineClassificationRemoteAction = 25;

// Zero means never set. ControllerStartTimeText then falls back to the current time.
std::atomic<int64_t> g_recordLineControllerStartSeconds{0};

enum RecordLineVersionDecision : uint8_t { kRecordLineUndecided = 0, kRecordLineBelow = 1, kRecordLineAtLeast = 2 };
// A three-state cache decided on first use. Two threads that both see it undecided may both
// compute and store a decision, and the last store stands.
std::atomic<uint8_t> g_recordLineReportSinkVersion{kRecordLineUndecided};

// Returns an empty string when there is no configuration or the read status is negative. Otherwise
// it returns the unescaped narrow text.
std::string RecordLineReadItemText(IConfigurable* configuration, uint32_t item) {
  // The wide text's room stays with the thread: every line reads the same
  // few items.
  thread_local std::u16string text;
  // The thread-local buffer still holds the previous read on this thread, so it is cleared first.
  text.clear();
  if (configuration == nullptr || static_cast<int32_t>(GetConfigStringValue(configuration, item, &text)) < 0) {
    return {};
  }
  return RecordLineText(text);
}

// An item the configuration manager keeps for the hot paths: its cached text
// when the ready manager keeps the item, else the store's text read with the
// query helper.
std::string RecordLineReadCachedItemText(IConfigurable* configuration, uint32_t item) {
  thread_local std::u16string text;
  text.clear();
  // Uses the manager's cache only when the manager exists, is ready, keeps this item and reads it
  // successfully. Otherwise it falls back to GetConfigString.
  if (const CConfigMgrPLG* manager = ConfigManagerInstance();
      manager != nullptr && manager->IsReady() && CConfigMgrPLG::IsCached(item) &&
      static_cast<int32_t>(manager->GetCachedString(item, &text)) >= 0) {
    return RecordLineText(text);
  }
  // Clears whatever a failed cached read left in the buffer.
  text.clear();
  if (configuration == nullptr || static_cast<int32_t>(GetConfigString(configuration, 0, item, &text)) < 0) {
    return {};
  }
  return RecordLineText(text);
}

// The merged detection codes, as ranges of consecutive codes.
struct RecordLineCodeRange {
  uint32_t first;
  uint32_t last;
};
// Inclusive ranges, scanned linearly by IsMergedDetectionCode; a single code is a range with first
// equal to last. For example, 0x02941456 falls between two ranges, so it is not merged.
constexpr RecordLineCodeRange kRecordLineMergedDetectionCodes[] = {
    // clang-format off
    {0x0190E87E, 0x0190E882}, {0x01912368, 0x01912368}, {0x0191236A, 0x0191236C}, {0x01912EA4, 0x01912EA4},
    {0x028F6ED8, 0x028F6ED8}, {0x02941452, 0x02941455}, {0x02941457, 0x0294145E}, {0x02941461, 0x02941463},
    {0x02941465, 0x02941467},
    // clang-format on
};

bool RecordLineIsListedResult(int32_t resultCode) {
  // Order does not matter here. IsKind199Line uses this list for its default case and for
  // classification 29.
  constexpr int32_t kRecordLineResults[] = {26, 0, 3, 8, 9, 10, 18, 28, 33};
  return std::find(std::begin(kRecordLineResults), std::end(kRecordLineResults), resultCode) !=
         std::end(kRecordLineResults);
}

// The operation's own detection value: its detection code when set, else
// the detection of the file record that holds its verdict, else 0.
uint32_t RecordLineOwnDetectionValue(COperationInfoBase& operation) {
  // Both 0 and 0xFFFFFFFF count as having no own detection code.
  const uint32_t own = operation.GetDetectionCode();
  if (own != 0 && own != 0xFFFFFFFF) return own;
  // Chooses the verdict record the same way RelogGenericLine does: the own record when it exists
  // and is preferred, otherwise the object record.
  FileRecord* record = operation.GetOwnRecord() != nullptr && operation.PrefersOwnRecord()
                           ? operation.GetOwnRecord()
                           : operation.GetObjectRecord();
  return record != nullptr ? TheOperationServices().FileRecordDetection(record) : 0;
}

std::u16string RecordLineZeroHashText(size_t digits) { return std::u16string(digits, u'0'); }

// Hashes one side (object or process) whose texts are missing.
void RecordLineFillSideHashes(std::u16string_view path, std::u16string& md5, std::u16string& blake2s,
                              std::u16string& sha256, Os::HANDLE token) {
  // A hash is wanted when its text is all zeros, and an empty text counts as well, since all_of
  // over nothing is true.
  const bool wantMd5 = IsUnknownHashText(md5);
  const bool wantBlake2s = IsUnknownHashText(blake2s);
  const bool wantSha256 = IsUnknownHashText(sha256);
  if (!wantMd5 && !wantBlake2s && !wantSha256) return;
  std::array<uint8_t, 16> md5Bytes{};
  std::array<uint8_t, 32> blake2sBytes{};
  std::array<uint8_t, 32> sha256Bytes{};
  // Passes a null output for each hash not wanted. A true answer means failure and leaves every
  // text unchanged.
  const bool failed = TheOperationServices().ComputeFileHashes(path, wantMd5 ? md5Bytes.data() : nullptr,
                                                               wantBlake2s ? blake2sBytes.data() : nullptr,
                                                               wantSha256 ? sha256Bytes.data() : nullptr, token, false);
  if (failed) return;
  if (wantMd5) md5 = Md5ToHexW(md5Bytes);
  // The 32-byte BLAKE2s digest is formatted by the same helper as the 32-byte SHA-256 digest.
  if (wantBlake2s) blake2s = Sha256ToHexW(blake2sBytes);
  if (wantSha256) sha256 = Sha256ToHexW(sha256Bytes);
}

bool RecordLineIsEmptyMarker(std::u16string_view path) { return path == u"0|EMPTY" || path == u"0|"; }

std::u16string RecordLineCanonizeForProcess(std::u16string_view path, Os::HANDLE token, std::u16string_view user,
                                            uint64_t processId) {
  // A text already in canonical form ("3|XDR Remote Action", a process
  // path its caller made canonical) is kept as it is.
  if (path.size() >= 2 && path[0] >= u'0' && path[0] <= u'9' && path[1] == u'|') return std::u16string(path);
  CCanonizer* canonizer = TheCanonizer();
  // Without a canonizer, the text passes through unchanged.
  if (canonizer == nullptr) return std::u16string(path);
  return canonizer->CanonicalizeForProcess(path, token, user, processId);
}

}  // namespace

// Fields 38, 40, 41 and 43 default to "0" and field 42 to "1"; all other fields start empty.
// FillRecordLineFields never writes fields 37 to 44.
ProcessRecordFields::ProcessRecordFields() {
  field[38] = "0";
  field[40] = "0";
  field[41] = "0";
  field[42] = "1";
  field[43] = "0";
}

// Every field is joined with ";", empty ones included, so each field keeps a fixed position. For
// example, "a", "" and "b" give "a;;b". The reserve allows one separator per field, one more than
// the join uses.
std::string ProcessRecordFields::Compose() const {
  size_t size = kProcessRecordFieldCount;
  for (const std::string& text : field) size += text.size();
  std::string line;
  line.reserve(size);
  for (size_t index = 0; index < kProcessRecordFieldCount; ++index) {
    if (index != 0) line.push_back(';');
    line.append(field[index]);
  }
  return line;
}

std::string RecordLineText(std::u16string_view text) {
  std::string line;
  LogLineWriter writer(line);
  // Reserves the bound for the text, writes the text plainly into that room, and commits what was
  // written.
  writer.Commit(PutText(writer.Reserve(LogLineWriter::Bound(text)), text));
  return line;
}

std::string RecordLineEscaped(std::u16string_view text) {
  std::string line;
  LogLineWriter writer(line);
  writer.Commit(PutEscaped(writer.Reserve(LogLineWriter::Bound(text)), text));
  return line;
}

EventDateTime RecordLineDateTime(IConfigurable* configuration) {
  int64_t stamp = 0;
  uint64_t fileTime = 0;
  uint32_t code = kTimeSourceLocalClock;
  // The code starts as the local clock and is handed to GetLogTimestamp along with the stamp and
  // file time; the formatter then uses the values that call leaves.
  GetLogTimestamp(stamp, fileTime, configuration, code);
  return FormatEventDateTime(stamp, fileTime, code, configuration);
}

ProcessRecordItems ReadProcessRecordItems(IConfigurable* configuration) {
  ProcessRecordItems items;
  items.agentVersion = RecordLineReadItemText(configuration, kAgentVersionItem);
  items.productVersion = RecordLineReadCachedItemText(configuration, kRecordLineItemProductVersion);
  items.item01012050 = RecordLineReadItemText(configuration, kRecordLineItemReportTag);
  items.item03078003 = RecordLineReadCachedItemText(configuration, kRecordLineItem03078003);
  // Defaults to 1 when there is no configuration or the read fails. Only the low byte is kept: for
  // example, 0x102 gives 2.
  uint32_t mode = 1;
  if (configuration == nullptr ||
      static_cast<int32_t>(GetConfigUIntValue(configuration, kRecordLineItemMonitoringMode, &mode)) < 0) {
    mode = 1;
  }
  items.monitoringMode = static_cast<uint8_t>(mode & 0xFF);
  return items;
}

// Fills fields 0 to 8: the kind, the log time, the constant "5", three items in turn, the product
// version, and the process MD5 and BLAKE2s. MergeRecordLine copies the same "5" into value3.
void FillProcessRecordHead(ProcessRecordFields& line, int32_t kind, const std::string& logTime,
                           const ProcessRecordItems& items, std::u16string_view processMd5,
                           std::u16string_view processBlake2s) {
  std::array<std::string, kProcessRecordFieldCount>& f = line.field;
  f[0] = std::to_string(kind);
  f[1] = logTime;
  f[2] = "5";
  f[3] = items.item01012050;
  f[4] = items.agentVersion;
  f[5] = items.item03078003;
  f[6] = items.productVersion;
  f[7] = Utf16ToUtf8(processMd5);
  f[8] = Utf16ToUtf8(processBlake2s);
}

void SetControllerStartTime(int64_t seconds) { g_recordLineControllerStartSeconds.store(seconds); }

int64_t ControllerStartTime() { return g_recordLineControllerStartSeconds.load(); }

std::string ControllerStartTimeText(IConfigurable* configuration) {
  int64_t seconds = g_recordLineControllerStartSeconds.load();
  // A start time of 0 was never set, so the current time is used and the text can change from line
  // to line until it is set.
  if (seconds == 0) seconds = Os::SystemUnixTime();
  return FormatLogTimestamp(&seconds, configuration, false);
}

bool IsReportSinkAgentVersion() {
  // The acquire load pairs with the release store, so a thread that sees a decision sees it
  // complete.
  uint8_t decision = g_recordLineReportSinkVersion.load(std::memory_order_acquire);
  if (decision == kRecordLineUndecided) {
    const VexoPtr<IConfigurable> configuration = LogConfigService();
    decision = IsAgentVersionAtLeast(kReportSinkVersion, configuration.get(), kAgentVersionItem) ? kRecordLineAtLeast
                                                                                                 : kRecordLineBelow;
    g_recordLineReportSinkVersion.store(decision, std::memory_order_release);
  }
  return decision == kRecordLineAtLeast;
}

// Returns the cache to undecided, so the next call reads the agent version again.
void ResetReportSinkAgentVersionForTesting() {
  g_recordLineReportSinkVersion.store(kRecordLineUndecided, std::memory_order_release);
}

bool IsMergedDetectionCode(uint32_t detectionCode) {
  for (const RecordLineCodeRange& range : kRecordLineMergedDetectionCodes) {
    if (detectionCode >= range.first && detectionCode <= range.last) return true;
  }
  return false;
}

// Also true for an empty text, so empty hash fields count as unknown.
bool IsUnknownHashText(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit == u'0'; });
}

// The tests run in order: DPIF rule types 1 and 3 are excluded first, then the operation-specific
// rules, then the classification switch. WriteProcessRecordLine passes a null operation, so only
// the switch applies there. Examples: classification 29 with result 39 is true, classification 20
// is always false, classification 12 with result 31 is true, and any other classification with
// result 10 is true.
bool IsKind199Line(COperationInfoBase* operation, uint32_t detectionCode, int32_t resultCode, int32_t classification) {
  CEventBase* event = operation != nullptr ? operation->GetEvent() : nullptr;
  // A DPIF match of rule type 1 or 3 is never classified.
  if (event != nullptr && event->GetOperationType() == kOperationTypeDpifMatch &&
      (event->GetIdsRuleType() == 1 || event->GetIdsRuleType() == 3)) {
    return false;
  }
  if (operation != nullptr) {
    const uint32_t own = RecordLineOwnDetectionValue(*operation);
    // The operation's result code is its log action (26 until one is set).
    if (detectionCode == kRecordLineDetectionCommandRule && operation->GetLogAction() == 0 &&
        own != GetLogDetectionCode(*operation)) {
      return true;
    }
    if (event != nullptr &&
        (event->GetOperationType() == kOperationTypePeCreated ||
         event->GetOperationType() == kOperationTypePeModified) &&
        own == kRecordLineDetectionPeRewritten) {
      return true;
    }
  }
  switch (classification) {
    case 29:
      return resultCode == 39 || RecordLineIsListedResult(resultCode);
    case 12:
    case 14:
    case 16:
      return resultCode == 31 || (event != nullptr && event->IsSend());
    case 20:
      return false;
    default:
      return RecordLineIsListedResult(resultCode);
  }
}

// Computes hashes only when at least one of the six is already known. A record with all six
// unknown keeps them as they are, and CompleteRecordLineHashes then pads the empty ones with
// zeros.
void FillHashFields(ProcessLogRecord& record) {
  const bool anyKnown = !IsUnknownHashText(record.processMd5) || !IsUnknownHashText(record.processBlake2s) ||
                        !IsUnknownHashText(record.processSha256) || !IsUnknownHashText(record.objectMd5) ||
                        !IsUnknownHashText(record.objectBlake2s) || !IsUnknownHashText(record.objectSha256);
  if (!anyKnown) return;
  EventServices& services = TheEventServices();
  // The process entry is needed only for its token, which is null when there is no entry. The
  // entry is released after both sides have been hashed.
  ProcessUserEntry* entry = services.AcquireProcessInfo(record.processId);
  const Os::HANDLE token = entry != nullptr ? entry->token : nullptr;
  RecordLineFillSideHashes(record.objectPath, record.objectMd5, record.objectBlake2s, record.objectSha256, token);
  RecordLineFillSideHashes(record.processPath, record.processMd5, record.processBlake2s, record.processSha256, token);
  if (entry != nullptr) services.ReleaseProcessInfo(entry);
}

void SendLineToReportSink(COrlendaLog& log, uint64_t eventId, std::string_view line, uint32_t value) {
  const VexoPtr<IVexoInterface> holder = log.ReportSink();
  // Returns quietly when there is no sink holder, no configuration service, or an agent version
  // below the sink's version.
  if (holder == nullptr || LogConfigService() == nullptr || !IsReportSinkAgentVersion()) return;
  VexoPtr<DetectionReportSink> sink;
  if (static_cast<int32_t>(sink.QueryFrom(holder.get())) < 0 || sink == nullptr) return;
  // The sink takes wide texts: the line goes as the report's first text and
  // the value in the fourth argument, where a report's own text would go
  // (the writers pass 0: none); no evidence entries.
  const std::u16string text = Utf8ToUtf16(line);
  sink->Report(eventId, text.c_str(), nullptr, reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(value)), 0,
               nullptr, nullptr);
}

bool MergeAppControlRecordInStore(COrlendaLog& log, const AppControlRecord& record) {
  const auto store = log.Store();
  // With no store, the line is written now.
  return store == nullptr || store->MergeAppControlRecord(record);
}

bool IsNewProcessRecordLine(COrlendaLog& log, uint64_t processKey, uint32_t detectionCode, std::u16string_view path) {
  return log.Memory().IsNewProcessRecord(processKey, detectionCode, path);
}

// Forwards with event id 0 and value 0.
void ForwardProcessRecordLine(COrlendaLog& log, std::string_view line) { SendLineToReportSink(log, 0, line, 0); }

namespace {

// The values of one record line besides the record itself (which the writer
// completes in place), in the order the writer works them out.
struct RecordLineValues {
  // Starts as the plain kind. WriteProcessRecordLine switches it to the classified kind when
  // IsKind199Line agrees.
  int32_t kind = kLineKindProcessRecord;
  ProcessRecordItems items;
  std::string objectTime;
  std::string startTime;
  uint64_t processUid = 0;
  Os::HANDLE userContext = nullptr;
  std::u16string processPath;
  std::u16string objectPath;
  uint32_t detection = 0;
  std::string logTime;
  std::string eventTime;
  uint32_t timeSourceCode = 0;
  std::string historyText;
  std::string historyField;
  uint64_t processFlags = 0;
  uint64_t objectFlags = 0;
  std::u16string commandLine;
  uint32_t treeId = 0;
  uint16_t sessionShortId = 0;
  uint32_t threadValue = 0;
  std::string escapedProcessPath;
  std::string escapedObjectPath;
  std::string escapedCommandLine;
  bool userNames = false;
  std::string userField;
};

// The process and object paths made canonical under the token of the
// record's user.
void CanonizeRecordLinePaths(const ProcessLogRecord& record, RecordLineValues& values) {
  CCanonizer* canonizer = TheCanonizer();
  // The token is fetched once and used for both paths and later for the command line's alternate
  // path.
  values.userContext = canonizer != nullptr ? canonizer->GetUserToken(record.user) : nullptr;
  values.processPath =
      RecordLineCanonizeForProcess(record.processPath, values.userContext, record.user, record.processId);
  values.objectPath =
      RecordLineCanonizeForProcess(record.objectPath, values.userContext, record.user, record.processId);
}

// The detection the line reports (but for a remote action): no detection in
// verdict state 3 is written as kDetectionKnownBadState; detection
// 0x018F58B2 writes the substituted hash texts, and a missing process or
// object path takes the other.
uint32_t RecordLineDetection(ProcessLogRecord& record, std::u16string& processPath, std::u16string& objectPath) {
  // Changes the record's hash texts and the paths passed in. A remote action returns its detection
  // unchanged. For example, with detection 0x018F58B2, process path "0|EMPTY" and a non-empty
  // object path, the process path becomes the object path.
  uint32_t detection = record.detectionCode;
  if (record.classification != kRecordLineClassificationRemoteAction) {
    if ((detection == 0 || detection == 0xFFFFFFFF) && record.state == 3) {
      detection = kDetectionKnownBadState;
    } else if (detection == kRecordLineDetectionSubstitutedHashes) {
      record.processMd5 = kSubstitutedMd5;
      record.objectMd5 = kSubstitutedMd5;
      record.processBlake2s = kSubstitutedBlake2s;
      record.objectBlake2s = kSubstitutedBlake2s;
      record.objectSha256 = kSubstitutedSha256;
      if (!objectPath.empty() && (processPath.empty() || RecordLineIsEmptyMarker(processPath))) {
        processPath = objectPath;
      } else if (!processPath.empty() && (objectPath.empty() || RecordLineIsEmptyMarker(objectPath))) {
        objectPath = processPath;
      }
    }
  }
  return detection;
}

// The record's command line, else its alternate path made canonical (none
// for an empty marker).
std::u16string RecordLineCommandLine(const ProcessLogRecord& record, Os::HANDLE userContext) {
  std::u16string commandLine = record.commandLine;
  if (commandLine.empty()) {
    // For example, an empty command line with alternate path "0|" keeps "0|", which is an empty
    // marker, so the result is empty.
    commandLine = RecordLineCanonizeForProcess(record.alternatePath, userContext, record.user, record.processId);
    if (RecordLineIsEmptyMarker(commandLine)) commandLine.clear();
  }
  return commandLine;
}

// The missing hash texts computed from the files, and zero digits for the
// ones still empty.
void CompleteRecordLineHashes(ProcessLogRecord& record) {
  // MD5 texts are padded to 32 zeros and the other hashes to 64.
  FillHashFields(record);
  for (std::u16string* text : {&record.processMd5, &record.objectMd5}) {
    if (text->empty()) *text = RecordLineZeroHashText(32);
  }
  for (std::u16string* text :
       {&record.processBlake2s, &record.processSha256, &record.objectBlake2s, &record.objectSha256}) {
    if (text->empty()) *text = RecordLineZeroHashText(64);
  }
}

// The session block of the process the history knows by its uid.
void ReadRecordLineSession(ProcessLogRecord& record, RecordLineValues& values) {
  ProcessSessionSources& sources = TheProcessSessionSources();
  // Without history, the tree id, session short id and thread value stay 0 and the users are
  // unchanged.
  if (sources.HasHistory()) {
    if (std::unique_ptr<SessionProcess> process = sources.ProcessByUid(values.processUid); process != nullptr) {
      values.treeId = process->TreeId();
      const uint64_t start = process->StartTime();
      values.sessionShortId =
          sources.SessionShortId(process->SessionId(),
                                 FileTimeToUnixTime(static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)));
      // Fills the thread value only for agents that meet the report-sink version.
      if (IsReportSinkAgentVersion()) values.threadValue = process->ThreadValue(record.threadId);
      // Users the record lacks are the history's user of the process.
      if (record.user.empty() || record.remoteUser.empty()) {
        const std::u16string historyUser = process->UserText();
        if (record.user.empty()) record.user = historyUser;
        if (record.remoteUser.empty()) record.remoteUser = historyUser;
      }
    }
  }
}

// Hands the line of a merged detection code to the log store's merge: true
// when it is to be written now.
bool MergeRecordLine(COrlendaLog& log, const ProcessLogRecord& record, const RecordLineValues& values) {
  // Carries the same values the line itself would, escaped paths and user field included, so the
  // store sees them as the line would.
  AppControlRecord merged;
  merged.lineKind = static_cast<uint32_t>(values.kind);
  merged.value3 = 5;
  merged.reportTag = values.items.item01012050;
  merged.agentVersion = values.items.agentVersion;
  merged.item03078003 = values.items.item03078003;
  merged.productVersion = values.items.productVersion;
  merged.processMd5 = Utf16ToUtf8(record.processMd5);
  merged.processBlake2s = Utf16ToUtf8(record.processBlake2s);
  merged.processPath = values.escapedProcessPath;
  merged.processFlags = values.processFlags;
  merged.objectMd5 = Utf16ToUtf8(record.objectMd5);
  merged.objectBlake2s = Utf16ToUtf8(record.objectBlake2s);
  merged.objectPath = values.escapedObjectPath;
  merged.objectFlags = values.objectFlags;
  merged.objectTimeText = values.objectTime;
  merged.commandLine = values.escapedCommandLine;
  merged.classification = record.classification;
  merged.detectionCode = values.detection;
  merged.resultCode = record.resultCode;
  merged.monitoringMode = values.items.monitoringMode;
  merged.userText = values.userField;
  merged.historyText = values.historyText;
  merged.processUid = values.processUid;
  merged.controllerStartText = values.startTime;
  merged.objectSize = record.objectSize;
  merged.state = record.state;
  merged.objectSha256 = Utf16ToUtf8(record.objectSha256);
  merged.treeId = values.treeId;
  merged.sessionShortId = values.sessionShortId;
  merged.threadValue = values.threadValue;
  merged.ruleId = Utf16ToUtf8(record.ruleId);
  merged.processSha256 = Utf16ToUtf8(record.processSha256);
  merged.discardText = record.discardText;
  // False means the store holds the line back, and WriteProcessRecordLine then returns without
  // writing.
  return MergeAppControlRecordInStore(log, merged);
}

// The line's fields from the record and its values; the network block (37
// to 44) keeps its defaults and fields 27, 46 and 48 stay empty.
void FillRecordLineFields(ProcessRecordFields& line, const ProcessLogRecord& record, const RecordLineValues& values) {
  std::array<std::string, kProcessRecordFieldCount>& f = line.field;
  FillProcessRecordHead(line, values.kind, values.logTime, values.items, record.processMd5, record.processBlake2s);
  f[9] = values.escapedProcessPath;
  f[10] = std::to_string(values.processFlags);
  f[11] = Utf16ToUtf8(record.objectMd5);
  f[12] = Utf16ToUtf8(record.objectBlake2s);
  f[13] = values.escapedObjectPath;
  f[14] = std::to_string(values.objectFlags);
  f[15] = values.objectTime;
  f[16] = values.escapedCommandLine;
  f[17] = std::to_string(record.classification);
  f[18] = std::to_string(values.detection);
  f[19] = std::to_string(record.resultCode);
  f[20] = std::to_string(values.items.monitoringMode);
  f[21] = Utf16ToUtf8(record.remoteAddress);
  f[22] = EscapeLogField(Utf16ToUtf8(record.remoteHost));
  f[23] = EscapeLogField(Utf16ToUtf8(LogUserNameField(record.remoteUser, values.userNames)));
  f[24] = values.userField;
  // Field 25 is always "0". Field 30 repeats the object time from field 15.
  f[25] = "0";
  f[26] = values.historyField;
  f[28] = std::to_string(values.processUid);
  f[29] = values.startTime;
  f[30] = values.objectTime;
  f[31] = std::to_string(record.objectSize);
  f[32] = std::to_string(record.state);
  f[33] = values.eventTime;
  f[34] = std::to_string(values.timeSourceCode);
  f[35] = std::to_string(record.number);
  f[36] = record.narrowText;
  f[45] = Utf16ToUtf8(record.objectSha256);
  f[47] = Utf16ToUtf8(record.ruleId);
  f[49] = EscapeLogField(Utf16ToUtf8(record.owner));
  f[50] = std::to_string(values.treeId);
  f[51] = std::to_string(values.sessionShortId);
  f[52] = std::to_string(values.threadValue);
  f[53] = Utf16ToUtf8(record.processSha256);
  f[54] = record.discardText;
}

}  // namespace

// Writes one process-record line. The first step asks the store whether to drop the line by its
// raw process path, with the values 99 and 0.
void WriteProcessRecordLine(COrlendaLog& log, ProcessLogRecord& record, uint64_t eventId) {
  if (const auto store = log.Store(); store != nullptr && store->ShouldDropLine(record.processPath, 99, 0, nullptr)) {
    return;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  RecordLineValues values;
  // A remote action never takes the classified kind. When the switch mode is two, a classified
  // line is dropped completely.
  if (record.classification != kRecordLineClassificationRemoteAction &&
      IsKind199Line(nullptr, record.detectionCode, record.resultCode, record.classification)) {
    values.kind = kLineKindProcessRecordClassified;
    if (IsSwitchModeTwo(configuration.get())) return;
  }
  values.items = ReadProcessRecordItems(configuration.get());
  values.objectTime = FormatFileTimeUtc(record.objectFileTime);
  values.startTime = ControllerStartTimeText(configuration.get());
  // The process uid must be resolved first, because ReadRecordLineSession looks the process up by
  // it.
  values.processUid = ResolveLogProcessUid(record.processId);
  CanonizeRecordLinePaths(record, values);
  values.detection = RecordLineDetection(record, values.processPath, values.objectPath);
  // The returned time source code is later passed as the boolean "code is 1" to the send.
  values.timeSourceCode = GetCurrentLogTimeFields(values.logTime, values.eventTime, configuration.get());

  // The controller's own excluded folder is written only for result 10.
  const std::u16string excludedFolder = log.Memory().ExcludedFolder();
  // Compares the raw object path without regard to case. For example, an object under the excluded
  // folder is still written for result 10 and dropped for any other result.
  if (!excludedFolder.empty() && StartsWithNoCase(record.objectPath, excludedFolder) && record.resultCode != 10) {
    return;
  }

  values.historyText = Utf16ToUtf8(record.historyText);
  // Empty history text stays empty; otherwise the field is the Base64 of its UTF-8 text.
  values.historyField = values.historyText.empty() ? std::string() : Base64EncodeString(values.historyText);
  values.processFlags = MergeLogFlags(record.processFlags, 0);
  values.objectFlags = MergeLogFlags(record.objectFlags, 0);
  values.commandLine = RecordLineCommandLine(record, values.userContext);
  // Runs after RecordLineDetection, which may already have replaced hash texts.
  CompleteRecordLineHashes(record);
  // May fill record.user and record.remoteUser, so it must run before those are escaped into the
  // user field and field 23.
  ReadRecordLineSession(record, values);

  values.escapedProcessPath = EscapeLogField(Utf16ToUtf8(values.processPath));
  values.escapedObjectPath = EscapeLogField(Utf16ToUtf8(values.objectPath));
  values.escapedCommandLine = EscapeLogField(Utf16ToUtf8(values.commandLine));
  values.userNames = LogUserNamesEnabled(configuration.get());
  values.userField = EscapeLogField(Utf16ToUtf8(LogUserNameField(record.user, values.userNames)));
  // Only merged detection codes go to the merge, and only while IsItem0101600AEnabled is off. The
  // test uses the record's detection code, not the adjusted one.
  if (IsMergedDetectionCode(record.detectionCode) && !IsItem0101600AEnabled() &&
      !MergeRecordLine(log, record, values)) {
    return;
  }

  ProcessRecordFields line;
  FillRecordLineFields(line, record, values);
  std::string text = line.Compose();
  // The repeat test runs after composing, keyed by process id, adjusted detection and raw process
  // path. A line already seen is neither forwarded nor sent.
  if (!log.Memory().IsNewProcessRecord(record.processId, values.detection, record.processPath)) return;
  // Only the plain kind is forwarded to the report sink; the classified kind is not.
  if (values.kind == kLineKindProcessRecord) SendLineToReportSink(log, eventId, text, 0);
  log.ValidateAndSendLine(kRecordTypeEvent, text, values.timeSourceCode == 1, eventId);
}

}  // namespace Vexo::Controller
