/*
 * Composes the kind-26 lines of monitored file operations and the kind-27 lines of monitored
 * registry operations, and writes them through COrlendaLog. The Write functions first gate a line
 * on the monitoring rules and, where they apply, on customer exclusions. For files they also check
 * a per-process count of the extension. They then deduplicate the line on its head fields in the
 * log's own set and ask the line store last, before WriteLogLine. The Relog functions rebuild the
 * same lines for a given record type with no gating, ending them with the operation's decoration
 * group instead of the last-sent text. Both share the head builders and AppendTimeAndSession,
 * which fix each field's position.
 */
#include "controller/log/monitored_lines.h"

#include <string_view>

#include "controller/events/event_base.h"
#include "controller/log/generic_line.h"
#include "controller/log/log_accessors.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/operations/customer_exclusions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/monitoring_rules.h"
#include "controller/util/channels/name_counts.h"
#include "controller/util/config/registry_action_code.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/value_text.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace {

constexpr int32_t kLineKindMonitoredFile = 26;
constexpr int32_t kLineKindMonitoredRegistry = 27;
constexpr int32_t kActionValueWritten = 1;

// Registry types whose value the lines carry as text: REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ, REG_DWORD, REG_DWORD_BIG_ENDIAN and REG_QWORD.
bool IsTextValueType(uint32_t type) {
  return type == 1 || type == 2 || type == 7 || type == 4 || type == 5 || type == 11;
}

// Converts the UTF-16 text to UTF-8 and then escapes it as a log field.
std::string EscapedMonitoredField(std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); }

void AppendField(std::string& line, std::string_view field) {
  line.push_back(';');
  line.append(field);
}

void AppendNumber(std::string& line, uint64_t value) { AppendField(line, std::to_string(value)); }

// The fields every line of the two kinds takes from the operation.
struct MonitoredLineValues {
  EventDateTime times;
  uint64_t processUid = 0;
  std::string processMd5;
  std::string processPath;   // escaped
  std::string user;          // escaped
  std::string rulesVersion;  // escaped
  ProcessSessionValues session;
};

EventDateTime TimesOf(COperationInfoBase& operation, IConfigurable* configuration) {
  return GetEventDateTime(operation, configuration);
}

// Empty when no monitoring rules are loaded.
std::string RulesVersionField() {
  const MonitoringRules* rules = TheMonitoringRules();
  return rules != nullptr ? EscapedMonitoredField(rules->GetMonitoringRulesVersion()) : std::string();
}

void TakeProcessFields(COperationInfoBase& operation, MonitoredLineValues& values) {
  values.processMd5 = Utf16ToUtf8(operation.GetProcessMd5Text());
  values.processPath = EscapedMonitoredField(operation.GetCanonicalProcessPath(true));
}

// A process without a file record passes flags of 0 to MergeLogFlags.
uint64_t ProcessFlags(COperationInfoBase& operation) {
  FileRecord* record = operation.GetProcessRecord();
  return MergeLogFlags(record != nullptr ? TheOperationServices().FileRecordFlags(record) : 0, 0);
}

uint8_t ProcessImageState(COperationInfoBase& operation) {
  FileRecord* record = operation.GetProcessRecord();
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

// Only the value 1 switches the extension-only form on; a missing service
// or a failed read count as 0.
bool ExtensionOnlyFileLines(IConfigurable* configuration) {
  uint32_t value = 0;
  if (configuration == nullptr ||
      static_cast<int32_t>(GetConfigUIntValue(configuration, kItemExtensionOnlyFileLines, &value)) < 0) {
    return false;
  }
  return value == 1;
}

// The text from the last '.' of the path to its end; none without a '.'.
std::u16string_view TextFromLastDot(std::u16string_view path) {
  // Example: "C:\d\a.txt" gives ".txt", but "C:\d.x\a" gives ".x\a", because the last '.' can lie
  // in a directory name.
  const size_t dot = path.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view() : path.substr(dot);
}

// Fields 1 to 10 of a kind-26 line with `pathField` in field 6.
std::string FileLineHead(const MonitoredLineValues& v, std::string_view pathField, uint64_t processFlags,
                         uint64_t recordFlags) {
  std::string line = "26";
  AppendField(line, v.times.logTime.view());
  AppendNumber(line, v.processUid);
  AppendField(line, v.processMd5);
  AppendField(line, v.processPath);
  AppendField(line, pathField);
  AppendField(line, v.user);
  AppendField(line, v.rulesVersion);
  AppendNumber(line, processFlags);
  AppendNumber(line, recordFlags);
  return line;
}

// The fields after the time-source code: the three-field group (which
// brings its own separators) and the session fields.
void AppendTimeAndSession(std::string& line, const MonitoredLineValues& v, std::string_view group) {
  // Example: with a group ";a;b;c", the tail reads ";iso;code;a;b;c;tree;short;thread".
  AppendField(line, v.times.isoTime.view());
  AppendNumber(line, v.times.code);
  line.append(group);
  AppendNumber(line, v.session.treeId);
  AppendNumber(line, v.session.sessionShortId);
  AppendNumber(line, v.session.threadValue);
}

// The decoration group of a re-logged line: ";", the event's decoration
// (";" without one; taken once), ";", the decoration flag.
std::string DecorationGroup(COperationInfoBase& operation) {
  // Example: decoration text "abc" and mode 2 give ";abc;2".
  std::string group = ";";
  group.append(Utf16ToUtf8(operation.GetDecorationText()));
  group.push_back(';');
  group.append(std::to_string(operation.GetDecorationMode()));
  return group;
}

// Fields 1 to 11 of a kind-27 line.
std::string RegistryLineHead(const MonitoredLineValues& v, CEventBase& event, int32_t actionCode,
                             std::string_view valueField) {
  std::string line = "27";
  AppendField(line, v.times.logTime.view());
  AppendNumber(line, v.processUid);
  AppendField(line, v.processMd5);
  AppendField(line, v.processPath);
  AppendField(line, std::to_string(actionCode));
  AppendField(line, EscapedMonitoredField(event.GetCanonicalTargetPath()));
  AppendField(line, EscapedMonitoredField(event.GetRegistryValueName()));
  AppendField(line, valueField);
  AppendField(line, v.user);
  AppendField(line, v.rulesVersion);
  return line;
}

// With no store, the line is never dropped. The store keys the line on the event's image path, not
// the written path, so all of one image's lines with the same kind and sub-kind share one count
// and one filter verdict.
bool StoreDrops(COrlendaLog& log, CEventBase& event, int32_t kind, int32_t subKind) {
  const auto store = log.Store();
  if (store == nullptr || !store->ShouldDropLine(event.GetCanonicalImagePath(), kind, subKind, nullptr)) return false;
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                     "kind-{} line dropped by the line store", kind);
  return true;
}

// Traces the reason and returns false, so a writer can return this answer directly.
bool Skipped(const char* why, int32_t kind) {
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped, "kind-{} line not written: {}", kind,
                     why);
  return false;
}

}  // namespace

// Writes two hex digits of the value type, then ':', then the value in Base64. Text types are
// encoded from their formatted text, other types from their raw bytes, and types above 11 show as
// "FF". Example: type 4 gives "04:" followed by the Base64 of the number's text; with no event,
// type 0 gives just "00:".
std::string FormatRegistryValueField(COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  const uint32_t type = event != nullptr ? event->GetRegistryValueType() : 0;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string field;
  if (type <= 11) {
    // kDigits covers types 0 to 11, so type 11 gives "0B".
    field = {'0', kDigits[type]};
  } else {
    field = "FF";
  }
  field.push_back(':');
  if (event == nullptr) return field;
  if (IsTextValueType(type)) {
    const std::string text = Utf16ToUtf8(GetRegistryValueText(operation, 0));
    // An empty text, like absent or zero-size raw data, leaves the field ending at ':'.
    if (!text.empty()) field.append(Base64EncodeString(text));
  } else if (event->GetRegistryValueData() != nullptr && event->GetRegistryValueSize() != 0) {
    field.append(Base64Encode(event->GetRegistryValueData(), event->GetRegistryValueSize()));
  }
  return field;
}

// The steps run in this order: rules present, no customer exclusion, not a ".LNK" path, a file
// rule matching, the extension count, a new head, and finally the store. Any skip or drop returns
// false; otherwise the result is WriteLogLine's answer.
bool WriteMonitoredFileLine(COrlendaLog& log, COperationInfoBase& operation, uint32_t /*detectionCode*/) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  MonitoredLineValues v;
  v.times = TimesOf(operation, configuration.get());
  const std::u16string canonicalPath = operation.GetCanonicalPath();

  MonitoringRules* rules = TheMonitoringRules();
  if (rules == nullptr) return Skipped("no monitoring rules", kLineKindMonitoredFile);
  if (IsCustomerProcessExcluded(operation, kLineKindMonitoredFile)) {
    return Skipped("customer exclusion", kLineKindMonitoredFile);
  }
  if (EndsWithNoCase(canonicalPath, u".LNK")) return Skipped("a shortcut file", kLineKindMonitoredFile);
  MonitoredFileQuery query;
  query.targetPath = event->GetCanonicalTargetPath();
  query.canonicalPath = canonicalPath;
  query.imagePath = event->GetCanonicalImagePath();
  query.imageState = ProcessImageState(operation);
  query.userToken = event->GetUserToken();
  if (!rules->MatchMonitoredFileRule(query)) return Skipped("no file rule matches", kLineKindMonitoredFile);

  v.rulesVersion = RulesVersionField();
  v.processUid = ResolveLogProcessUid(event->GetProcessKey());
  const std::u16string_view lastDot = TextFromLastDot(canonicalPath);
  // A path without a '.' skips the count. A false answer from the per-process count of this
  // extension skips the line. The count is taken before deduplication, so a duplicate line still
  // counts.
  if (!lastDot.empty() && !TheNameCounts().CountNamePerProcess(v.processUid, lastDot)) {
    return Skipped("51 lines of the extension for the process", kLineKindMonitoredFile);
  }
  TakeProcessFields(operation, v);
  const uint64_t processFlags = ProcessFlags(operation);
  const uint64_t recordFlags = MergeLogFlags(operation.GetRecordFlags(), 0);
  v.user = EscapedMonitoredField(GetLogUserName(operation.GetUserName(), configuration.get()));

  const std::string fullPath = EscapedMonitoredField(canonicalPath);
  std::string head = FileLineHead(v, fullPath, processFlags, recordFlags);
  // The head holds the log time and the full escaped path, so only a head equal in all ten fields
  // counts as written already. It enters the set before the store is asked, so a line the store
  // drops still stays in the set.
  if (!log.MonitoredFileLineSet().InsertIfNew(head)) return Skipped("written already", kLineKindMonitoredFile);

  v.session = GetProcessSessionValues(operation);
  const bool extensionOnly = ExtensionOnlyFileLines(configuration.get());
  const std::string lastSent = log.GetLastSentText(&operation);
  const bool timeSourceIsOne = v.times.code == 1;
  std::string line;
  // With the extension-only setting, a companion line of record type kRecordTypeMonitoredExtra
  // keeps the full path, and the event line carries only the extension in field 6. The set holds
  // the full-path head in both cases.
  if (extensionOnly) {
    // The companion line carries the full path; its answer is not used.
    std::string companion = head;
    AppendTimeAndSession(companion, v, lastSent);
    companion.push_back(';');
    log.WriteLogLine(kRecordTypeMonitoredExtra, companion, timeSourceIsOne, kFilterNotAsked, 0);
    line = FileLineHead(v, EscapedMonitoredField(GetFileExtension(canonicalPath)), processFlags, recordFlags);
  } else {
    line = std::move(head);
  }
  AppendTimeAndSession(line, v, lastSent);
  line.push_back(';');
  // Kind and sub-kind are both 26, so the store key code is 26026, which is reported as "26".
  if (StoreDrops(log, *event, kLineKindMonitoredFile, kLineKindMonitoredFile)) return false;
  return log.WriteLogLine(kRecordTypeEvent, line, timeSourceIsOne, kFilterNotAsked, event->GetEventId());
}

// Only operations of kOperationTypeRegistryMonitored are checked against exclusions and key rules;
// other types go on once rules exist and the action maps to a code.
bool WriteMonitoredRegistryLine(COrlendaLog& log, COperationInfoBase& operation, uint32_t /*detectionCode*/) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  MonitoredLineValues v;
  v.times = TimesOf(operation, configuration.get());
  const uint32_t type = event->GetOperationType();

  if (TheMonitoringRules() == nullptr) return Skipped("no monitoring rules", kLineKindMonitoredRegistry);
  if (type == kOperationTypeRegistryMonitored && IsCustomerProcessExcluded(operation, kLineKindMonitoredRegistry)) {
    return Skipped("customer exclusion", kLineKindMonitoredRegistry);
  }
  const int32_t actionCode = MapRegistryActionCode(event->GetOperationId());
  // -1 from MapRegistryActionCode means the operation has no registry action to report.
  if (actionCode == -1) return Skipped("no registry action", kLineKindMonitoredRegistry);

  if (type == kOperationTypeRegistryMonitored) {
    std::u16string valueText;
    // Only a written value of a text type gives the matcher a value text, formatted in decimal
    // with no width; in every other case the match uses an empty text.
    if (actionCode == kActionValueWritten && IsTextValueType(event->GetRegistryValueType())) {
      valueText =
          FormatRegistryValueText(event->GetRegistryValueType(), event->GetRegistryValueData(),
                                  event->GetRegistryValueSize(), kRegistryNumberNoWidth | kRegistryNumberDecimal);
    }
    // The rules are looked for again: they may have gone meanwhile.
    const MonitoringRules* rules = TheMonitoringRules();
    if (rules == nullptr ||
        !rules->MatchMonitoredRegistryRule(event->GetCanonicalTargetPath(), event->GetRegistryValueName(), valueText,
                                           event->GetCanonicalImagePath(), static_cast<uint32_t>(actionCode),
                                           ProcessImageState(operation), false)) {
      return Skipped("no key rule matches", kLineKindMonitoredRegistry);
    }
  }

  v.rulesVersion = RulesVersionField();
  TakeProcessFields(operation, v);
  v.processUid = ResolveLogProcessUid(event->GetProcessKey());
  v.user = EscapedMonitoredField(GetLogUserName(operation.GetUserName(), configuration.get()));
  // The value field is part of the head here, so deduplication covers fields 1 to 11, including
  // the value and, as for files, the log time.
  std::string line = RegistryLineHead(v, *event, actionCode, FormatRegistryValueField(operation));
  if (!log.MonitoredRegistryLineSet().InsertIfNew(line)) {
    return Skipped("written already", kLineKindMonitoredRegistry);
  }
  v.session = GetProcessSessionValues(operation);
  AppendTimeAndSession(line, v, log.GetLastSentText(&operation));
  // The sub-kind is the operation type, so the store key code is 27000 plus the type.
  if (StoreDrops(log, *event, kLineKindMonitoredRegistry, static_cast<int32_t>(type))) return false;
  // Unlike the file line, no closing ';' follows the session fields.
  return log.WriteLogLine(kRecordTypeEvent, line, v.times.code == 1, kFilterNotAsked, event->GetEventId());
}

// Rebuilds the kind-26 line with none of the writer's checks: no rules, exclusion, count,
// deduplication or store. The record flags also pass through AdjustLineFlags, and field 6 follows
// the extension-only setting, as the writer's event line does.
bool RelogMonitoredFileLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  MonitoredLineValues v;
  v.times = TimesOf(operation, configuration.get());
  const std::u16string canonicalPath = operation.GetCanonicalPath();
  v.rulesVersion = RulesVersionField();
  v.processUid = ResolveLogProcessUid(event->GetProcessKey());
  TakeProcessFields(operation, v);
  const uint64_t recordFlags = AdjustLineFlags(MergeLogFlags(operation.GetRecordFlags(), 0), operation);
  v.user = EscapedMonitoredField(GetLogUserName(operation.GetUserName(), configuration.get()));
  v.session = GetProcessSessionValues(operation);
  const std::string pathField =
      EscapedMonitoredField(ExtensionOnlyFileLines(configuration.get()) ? GetFileExtension(canonicalPath)
                                                                        : canonicalPath);
  std::string line = FileLineHead(v, pathField, ProcessFlags(operation), recordFlags);
  AppendTimeAndSession(line, v, DecorationGroup(operation));
  line.push_back(';');
  return log.WriteLogLine(recordType, line, v.times.code == 1, kFilterNotAsked, event->GetEventId());
}

bool RelogMonitoredRegistryLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  MonitoredLineValues v;
  v.times = TimesOf(operation, configuration.get());
  v.rulesVersion = RulesVersionField();
  TakeProcessFields(operation, v);
  v.processUid = ResolveLogProcessUid(event->GetProcessKey());
  v.user = EscapedMonitoredField(GetLogUserName(operation.GetUserName(), configuration.get()));
  v.session = GetProcessSessionValues(operation);
  // The value field is left empty, and the action code is written exactly as MapRegistryActionCode
  // gives it.
  std::string line = RegistryLineHead(v, *event, MapRegistryActionCode(event->GetOperationId()), "");
  AppendTimeAndSession(line, v, DecorationGroup(operation));
  return log.WriteLogLine(recordType, line, v.times.code == 1, kFilterNotAsked, event->GetEventId());
}

}  // namespace Vexo::Controller
