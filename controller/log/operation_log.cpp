/*
 * Routes each acted operation to a line writer and also re-logs an operation's line through the
 * writer of its line kind. DispatchOperationLog tries a writer in a fixed order: first kOwnWriters
 * by operation type, then the special-cased types, and otherwise the generic writer. It then adds
 * the zero-trust application-control line, the statistics line and the kind-50 line, and may ask
 * the log sink for immediate delivery. Every path through it commits the operation's event-log
 * scope. The re-log road maps an operation type to a kind through kTypeKinds, then maps that kind
 * to a writer through LineHandlerMap; both tables are static and only read.
 */
#include "controller/log/operation_log.h"

#include <array>
#include <map>

#include "controller/events/event_base.h"
#include "controller/log/app_control_line.h"
#include "controller/log/data_control_lines.h"
#include "controller/log/dns_operation_lines.h"
#include "controller/log/download_device_login_lines.h"
#include "controller/log/generic_line.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_trace.h"
#include "controller/log/monitored_lines.h"
#include "controller/log/network_lines.h"
#include "controller/log/response_lines.h"
#include "controller/log/script_file_lines.h"
#include "controller/log/security_event_lines.h"
#include "controller/log/skip_filter.h"
#include "controller/log/stats_line.h"
#include "controller/log/system_event_lines.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {

namespace {

// The first item is the logging switch that LoggingEnabled reads, and the second is the switch
// that SendHookLinesEnabled reads. The first detection code replaces a missing detection in
// verdict state 3. An autorun registry change must carry the second detection code to get a line.
constexpr uint32_t kItemLoggingEnabled = 0x01012055;
constexpr uint32_t kItemSendHookLines = 0x0101600A;
constexpr uint32_t kDetectionKnownBadState = 0x014ED91C;
constexpr uint32_t kDetectionAutorunLine = 0x0190E882;

using LineWriter = bool (*)(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

// Line kind -> writer, built once before the first re-log and only read.
const std::map<int32_t, LineWriter>& LineHandlerMap() {
  // A function-local static, so it is built once on first use. Its keys must match the kinds in
  // kTypeKinds: a kind without an entry here makes OperationToLineKind only trace and write
  // nothing.
  static const std::map<int32_t, LineWriter> map = {
      {1, &RelogGenericLine},
      {14, &RelogUrlDownloadLine},
      {15, &RelogHostsModifiedLine},
      {22, &RelogSocketLine},
      {26, &RelogMonitoredFileLine},
      {27, &RelogMonitoredRegistryLine},
      {42, &RelogConnectionTrafficLine},
      {45, &WriteSystemEventLine},
      {46, &RelogDnsLine},
      {47, &RelogDeviceControlLine},
      {48, &RelogDnsTunnelingLine},
      {52, &RelogSessionLoginLine},
  };
  return map;
}

struct TypeKindRow {
  int32_t kind;
  std::initializer_list<uint32_t> types;
};

// Maps an operation type to its re-log line kind. LineKindOfOperationType scans the rows in order
// and returns the first match. For example, types 33 and 205 both give kind 27, which writes
// through RelogMonitoredRegistryLine.
const TypeKindRow kTypeKinds[] = {
    {1, {0, 3, 31, 43, 54, 61, 68, 69, 200, 201, 202, 203, 204, 207, 208, 210}},
    {14, {16}},
    {15, {19}},
    {22, {24, 73, 209}},
    {26, {26}},
    {27, {33, 205}},
    {42, {41}},
    {45, {55, 56, 57, 62, 63, 77, 78, 79, 82, 84, 85, 86, 88, 206, 211}},
    {46, {60}},
    {47, {58}},
    {48, {74}},
    {52, {59}},
};

// First-time writers of their own line kind, by operation type.
struct OwnWriterRow {
  uint32_t type;
  bool (*writer)(COrlendaLog& log, COperationInfoBase& operation);
};

// The download of a URL-download event: its own MD5 and URL.
bool WriteUrlDownloadOfEvent(COrlendaLog& log, COperationInfoBase& operation) {
  // Adapts the three-argument WriteUrlDownloadLine to the two-argument OwnWriter signature so that
  // it can sit in kOwnWriters.
  return WriteUrlDownloadLine(log, operation, nullptr);
}

// The dispatcher checks this table before any other branch, so a type listed here never reaches
// the special cases or the generic writer. Types 66 and 67 share one writer, and so do types 24,
// 73 and 209.
const OwnWriterRow kOwnWriters[] = {
    {16, &WriteUrlDownloadOfEvent},
    {19, &WriteHostsModifiedLine},
    {24, &WriteSocketLine},
    {40, &WriteIocMatchLine},
    {53, &WriteDpifMatchLine},
    {58, &WriteDeviceControlLine},
    {59, &WriteSessionLoginLine},
    {60, &WriteDnsOperationLines},
    {64, &WriteOnAccessOperationLines},
    {65, &WriteScriptFileLine},
    {66, &WriteAutorunOperationLine},
    {67, &WriteAutorunOperationLine},
    {73, &WriteSocketLine},
    {74, &WriteDnsTunnelingOperationLines},
    {94, &WriteIdsReportLine},
    {95, &LogBlockedUrl},
    {209, &WriteSocketLine},
};

using OwnWriter = bool (*)(COrlendaLog& log, COperationInfoBase& operation);
// A linear scan. A null result sends the dispatcher on to its explicit type tests.
OwnWriter OwnWriterOf(uint32_t type) {
  for (const OwnWriterRow& row : kOwnWriters) {
    if (row.type == type) return row.writer;
  }
  return nullptr;
}

// Defaults to on: a missing configuration service or a negative read status leaves logging
// enabled. SendHookLinesEnabled defaults the other way, to off.
bool LoggingEnabled() {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  bool enabled = true;
  if (configuration == nullptr ||
      static_cast<int32_t>(GetConfigBoolValue(configuration.get(), 0, kItemLoggingEnabled, &enabled)) < 0) {
    return true;
  }
  return enabled;
}

// These four states are the alert states. IsUrgentVerdict tests both the record state and the
// analysis state against them.
bool IsAlertState(uint8_t state) { return state == 2 || state == 3 || state == 6 || state == 7; }

// Whether the lines of injection events the hook sent are written: bool item
// 0x0101600A, off when it cannot be read.
bool SendHookLinesEnabled() {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  bool enabled = false;
  if (configuration == nullptr ||
      static_cast<int32_t>(GetConfigBoolValue(configuration.get(), 0, kItemSendHookLines, &enabled)) < 0) {
    return false;
  }
  return enabled;
}

}  // namespace

// Process and image types cover every type up to kOperationTypeLibraryLoaded plus two named types.
// Among them, any state other than 1 and 8 is urgent. State 8 is urgent only when flag bit 0x10 is
// set and both the global switch and behaviour switch "1000" are on. For example, a library load
// in state 1 with analysis state 0 is not urgent, but the same load with analysis state 6 is
// urgent.
bool IsUrgentVerdict(uint32_t type, uint8_t state, uint8_t analysisState, uint64_t combinedFlags) {
  const bool processOrImage = type <= kOperationTypeLibraryLoaded || type == kOperationTypePeRenamed ||
                              type == kOperationTypeExeOpenedSpecialProcess;
  if (processOrImage && state != 1 && state != 8) return true;
  if (processOrImage && state == 8) {
    if ((combinedFlags & 0x10) != 0 && TheOperationServices().IsGlobalSwitchOn() &&
        TheOperationServices().IsBehaviourSwitchOn(u"1000")) {
      return true;
    }
  }
  return IsAlertState(state) || IsAlertState(analysisState);
}

namespace {}  // namespace

// The logging switch is read on every call, so a changed setting applies from the next operation.
// The dispatcher is given flag 0.
int32_t LogOperation(COperationInfoBase* operation) {
  COrlendaLog* log = TheLogObject();
  if (operation == nullptr || log == nullptr) return 0;
  if (!LoggingEnabled()) return 0;
  return DispatchOperationLog(*log, *operation, 0) ? 1 : 0;
}

bool DispatchOperationLog(COrlendaLog& log, COperationInfoBase& operation, uint32_t flag) {
  bool result = false;
  bool logged = false;
  CEventBase* event = operation.GetEvent();
  // With no event there is no type to dispatch on, but the scope is still committed, marked as not
  // logged.
  if (event == nullptr) {
    operation.GetEventLogScope().Commit(false);
    return false;
  }
  const uint32_t type = event->GetOperationType();
  uint32_t detectionCode = GetEffectiveDetectionCode(operation);
  const uint8_t state = CachedLogRecordState(operation);
  // For example, a detection of 0 or 0xFFFFFFFF with cached state 3 becomes
  // kDetectionKnownBadState. The skip filter and the monitored and generic writers then see that
  // substituted code.
  if ((detectionCode == 0 || detectionCode == 0xFFFFFFFF) && state == 3) detectionCode = kDetectionKnownBadState;

  // The data-control pre-line comes before the skip filter.
  const bool dataControlPreLine = operation.ShouldLogDataControl();
  // The pre-line is written even if the skip filter then skips the operation. When it succeeds, a
  // skipped operation still commits as logged and returns true.
  if (dataControlPreLine) {
    result = logged = OperationSucceeded(operation.WriteDataControlLog());
  }

  if (!ShouldSkipLogging(operation, flag != 0, detectionCode)) {
    if (const OwnWriter writer = OwnWriterOf(type); writer != nullptr) {
      // The writer's answer replaces any success from the pre-line. Only the clipboard branch
      // below keeps that earlier success.
      result = logged = writer(log, operation);
    } else if (type == kOperationTypeFileMonitored) {
      result = logged = WriteMonitoredFileLine(log, operation, detectionCode);
    } else if (type == kOperationTypeRegistryMonitored || type == kOperationTypeMitreRegistry) {
      result = logged = WriteMonitoredRegistryLine(log, operation, detectionCode);
    } else if (type == kOperationTypeClipboardPaste) {
      // A paste's own kind-300 line follows any pre-line. When nothing told
      // them apart (the pre-line consumed no pending change) it is the same
      // line, held back as written once; a pre-line that went out keeps the
      // operation logged either way.
      const bool preLineSent = dataControlPreLine && result;
      result = logged = WriteDataControlLine(log, operation) || preLineSent;
    } else if (type == kOperationTypeAppControl) {
      result = logged = WriteAppControlLine(log, operation);
    } else if (type == kOperationTypeNacReport) {
      // A refused connection's report is written when the network-activity
      // tracker takes it.
      result = logged = WriteNacReportLine(log, operation);
    } else if (type == kOperationTypeDecoyDetection || type == kOperationTypeDpifDetection) {
      // Decoy and pattern detections have no line of their own.
    } else if ((type == kOperationTypeCreateKeyInAutorunKey || type == kOperationTypeModifyValueInAutorunKey) &&
               detectionCode != kDetectionAutorunLine) {
      // Autorun registry changes are written only for their own detection.
    } else if (type == kOperationTypeExploitHeuristicHook && event->IsSend() && !SendHookLinesEnabled()) {
      // A hook the injection sent is written only while item 0x0101600A is on.
    } else {
      // The catch-all branch. The empty branches above leave result and logged as the pre-line set
      // them.
      result = logged = WriteGenericOperationLine(log, operation, detectionCode, state);
    }
    // An operation the zero-trust mode selects gets its application-control
    // line after its own, whatever its type (the test never selects an
    // application-control or network-report operation, so those keep one).
    if (IsAllowedByZeroTrust(operation)) {
      // Its answer is ignored and does not change the result or the commit.
      WriteAppControlLine(log, operation);
    }
    // The statistics of an analysis answer that carried them.
    if (operation.IsDataControlFifthSet()) WriteStatsLine(log, operation);
    // Runs for every operation that was not skipped, and its answer is ignored.
    WriteKind50Line(log, operation);

    const uint64_t combined = MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags());
    // If either of the bits 0xC0000000 is set in the merged flags, no delivery is requested. The
    // analysis state passed in comes from the state override.
    if ((combined & 0xC0000000ull) == 0 && IsUrgentVerdict(type, state, operation.GetStateOverride(), combined)) {
      AgentLogInterface* sink = log.LogSink();
      // Delivery is requested only when both the sink and its RequestDelivery callback are
      // present.
      if (sink != nullptr && sink->RequestDelivery != nullptr) sink->RequestDelivery(kRecordTypeEvent);
    }
  }
  operation.GetEventLogScope().Commit(logged);
  return result;
}

// Returns -1 for an unlisted type, and -1 is never a key of LineHandlerMap. For example, type 59
// gives kind 52.
int32_t LineKindOfOperationType(uint32_t operationType) {
  for (const TypeKindRow& row : kTypeKinds) {
    for (const uint32_t listed : row.types) {
      if (listed == operationType) return row.kind;
    }
  }
  return -1;
}

bool OperationToLineKind(uint32_t recordType, COperationInfoBase& operation) {
  COrlendaLog* log = TheLogObject();
  CEventBase* event = operation.GetEvent();
  // A missing event gives type 0xFFFFFFFF, which no row lists, so the kind is -1 and only the
  // trace is written.
  const uint32_t type = event != nullptr ? event->GetOperationType() : 0xFFFFFFFF;
  const int32_t kind = LineKindOfOperationType(type);
  bool result = false;
  const auto found = LineHandlerMap().find(kind);
  if (found == LineHandlerMap().end() || log == nullptr) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceNoLineKind,
                       "no line kind to write operation type {} again", type);
  } else {
    result = found->second(*log, recordType, operation);
  }
  // A missing kind or a missing log object still commits the scope, marked false.
  if (kind != 45) operation.GetEventLogScope().Commit(result);
  return result;
}

// The kind-1 re-log writer. It drops a flagged operation that has neither an alert state nor a
// detection, and it skips one specific read-complete case. It then rebuilds the generic line
// values, applying re-log overrides for the line type, target, flags, command line and tail.
bool RelogGenericLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t type = event->GetOperationType();
  // The state of the file record itself (no cached or overriding state).
  FileRecord* verdictRecord = operation.GetOwnRecord() != nullptr && operation.PrefersOwnRecord()
                                  ? operation.GetOwnRecord()
                                  : operation.GetObjectRecord();
  const uint8_t state = verdictRecord != nullptr ? TheOperationServices().FileRecordState(verdictRecord) : 0;
  const uint32_t detectionCode = GetEffectiveDetectionCode(operation);
  // For example, with flag-word bit 0x2 set, state 1 and detection 0, the function returns false.
  // Nothing is written and OperationToLineKind commits false.
  if ((operation.GetFlagsWord() & 0x2) != 0 && state != 2 && state != 3 && state != 6 && state != 7 &&
      detectionCode == 0) {
    return false;
  }
  // The decoration is taken once, for the path test below and the line alike:
  // taking it removes the stored one, so a second take would leave the line
  // without it.
  const std::u16string decoration = operation.GetDecorationText();
  // Skips a read-complete event only when all of these hold: the process record state is 1, the
  // decoration is exactly ";", and the canonical process path both ends with the listed executable
  // name and starts with the listed canonical folder.
  if (type == kOperationTypeMitreReadComplete && operation.GetProcessRecord() != nullptr &&
      TheOperationServices().FileRecordState(operation.GetProcessRecord()) == 1 && decoration == u";") {
    const std::u16string path = operation.GetCanonicalProcessPath(true);
    // Raises only ASCII a to z, so the path test ignores case for those letters alone.
    auto upper = [](std::u16string text) {
      for (char16_t& unit : text) {
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
      }
      return text;
    };
    const std::u16string upperPath = upper(path);
    if (upperPath.ends_with(u"\\MSMPENG.EXE") &&
        upperPath.starts_with(upper(u"3|COMMON_APPDATA|\\Microsoft\\Windows Defender"))) {
      return false;
    }
  }

  const VexoPtr<IConfigurable> configuration = LogConfigService();
  GenericLineValues values =
      CollectGenericLineValues(operation, detectionCode, state, configuration.get(), GenericLineRoad::kRelog);
  // Folds line types: 43, 204 and 211 become 43, 68 and 69 become 12, and 203 becomes 3. Every
  // other type writes its own number.
  switch (type) {
    case 43:
    case 204:
    case 211:
      values.lineType = 43;
      break;
    case 68:
    case 69:
      values.lineType = 12;
      break;
    case 203:
      values.lineType = 3;
      break;
    default:
      values.lineType = static_cast<int32_t>(type);
      break;
  }
  values.targetText = operation.GetCanonicalPath();
  values.targetFirst.clear();
  // Only PE-created and compound-created operations carry targetFirst, holding the first code unit
  // of the canonical path. Every other type leaves it empty.
  if ((type == kOperationTypePeCreated || type == kOperationTypeCompoundCreated) && !values.targetText.empty())
    values.targetFirst.assign(1, values.targetText.view().front());
  // Merges the record flags alone, passing 0 for the operation flags, unlike the dispatcher's
  // merge of both.
  values.lineFlags =
      AdjustLineFlags(ApplyClockItemBit(MergeLogFlags(operation.GetRecordFlags(), 0), configuration.get()), operation);
  // A rename shows the name the file had, canonical and escaped.
  values.commandLine =
      type == kOperationTypePeRenamed ? CanonicalRenameSourcePath(operation, *event) : event->GetCommandLine();
  values.pendingText.clear();
  values.responseReason = 0;
  values.filterMark = 2;
  const std::string decorationText = Utf16ToUtf8(decoration);
  const std::string decorationMode = std::to_string(operation.GetDecorationMode());
  // The tail is ";" + decoration + ";" + mode. For example, decoration ";" with mode 1 gives
  // ";;;1". The reserve adds two for the separators.
  std::string& tail = values.lastSentText;
  tail.clear();
  tail.reserve(decorationText.size() + decorationMode.size() + 2);
  tail.push_back(';');
  tail.append(decorationText);
  tail.push_back(';');
  tail.append(decorationMode);

  std::string line;
  // The head must be composed before the tail is appended, because both go into the same line.
  ComposeGenericLineHead(values, line);
  AppendGenericLineTail(values, line);
  // A time source code of 1 is passed as the boolean. The event id ties the line to its event.
  return log.WriteLogLine(recordType, line, values.timeSourceCode == 1, kFilterNotAsked, event->GetEventId());
}

}  // namespace Vexo::Controller
