/*
 * Writes kind-15, kind-41, kind-53 and kind-51 log lines from an operation and its event. Each
 * writer reads the configuration and the event times, joins fields with Line, and hands the text
 * to the log object; some first ask the line store whether to drop it. HostsModifiedLine holds the
 * kind-15 layout shared by the first write, which carries the log's last-sent group, and the
 * re-log, which carries the decoration group. Blocked URLs pass through a BlockedUrlRecord so the
 * store can merge repeats, and WriteBlockedUrlLine also writes a record with no operation, stamped
 * with the current time.
 */
#include "controller/log/security_event_lines.h"

#include <string>
#include <string_view>

#include "controller/events/event_base.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/merge_records.h"
#include "controller/operations/customer_exclusions.h"
#include "controller/operations/operation_info.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"
#include "managers/config_access.h"

namespace Vexo::Controller {

namespace SecurityEventLines {

constexpr int32_t kKindHostsModified = 15;
constexpr int32_t kKindIocMatch = 41;
constexpr int32_t kKindIdsReport = 53;
constexpr uint32_t kItemMachineId = 0x04009701;
constexpr uint32_t kActionAttackBlocked = 4;
constexpr uint32_t kIdsReportCode = 43218716;  // 0x0293771C

// A ';'-separated line built field by field.
class Line {
 public:
  // The kind text starts the line, and each later field gets a leading ';'.
  explicit Line(std::string_view kind) : m_text(kind) {}
  Line& Field(std::string_view text) {
    m_text.push_back(';');
    m_text.append(text);
    return *this;
  }
  Line& Wide(std::u16string_view text) { return Field(Utf16ToUtf8(text)); }
  Line& Escaped(std::u16string_view text) { return Field(EscapeLogField(Utf16ToUtf8(text))); }
  template <typename Number>
  Line& Num(Number value) {
    return Field(std::to_string(value));
  }
  // A group that brings its own separators.
  Line& Raw(std::string_view text) {
    m_text.append(text);
    return *this;
  }
  std::string& Text() { return m_text; }

 private:
  std::string m_text;
};

// The decoration group of a re-logged line: ";", the event's decoration
// (";" without one; taken once), ";", the decoration flag.
std::string DecorationGroupOf(COperationInfoBase& operation) {
  std::string group = ";";
  group.append(Utf16ToUtf8(operation.GetDecorationText()));
  group.push_back(';');
  group.append(std::to_string(operation.GetDecorationMode()));
  return group;
}

// Asks the store with the canonical image path, the kind and the operation type, and logs a
// verbose trace for each dropped line. It returns false when there is no store.
bool DroppedByStore(COrlendaLog& log, CEventBase& event, int32_t kind) {
  const auto store = log.Store();
  if (store == nullptr || !store->ShouldDropLine(event.GetCanonicalImagePath(), kind,
                                                 static_cast<int32_t>(event.GetOperationType()), nullptr)) {
    return false;
  }
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                     "kind-{} line dropped by the line store", kind);
  return true;
}

// The kind-15 line with `group` after the time-source code.
std::string HostsModifiedLine(COperationInfoBase& operation, CEventBase& event, const EventDateTime& times,
                              IConfigurable* configuration, std::string_view group) {
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  Line line("15");
  line.Field(times.logTime.view()).Num(ResolveLogProcessUid(event.GetProcessKey()));
  line.Wide(operation.GetProcessMd5Text()).Escaped(operation.GetCanonicalProcessPath(false));
  line.Escaped(GetLogUserName(operation.GetUserName(), configuration));
  // The raw group follows the time code directly, so it must begin with its own ';'.
  line.Field(times.isoTime.view()).Num(times.code).Raw(group);
  line.Num(session.treeId).Num(session.sessionShortId).Num(session.threadValue);
  // Moves the built text out, since the Line is not used again.
  return std::move(line.Text());
}

}  // namespace SecurityEventLines

using namespace SecurityEventLines;

bool WriteHostsModifiedLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  // The whole line, including the last-sent group, is composed before the exclusion and store
  // checks decide whether it is written.
  std::string line = HostsModifiedLine(operation, *event, times, configuration.get(), log.GetLastSentText(&operation));
  if (IsCustomerProcessExcluded(operation, kKindHostsModified)) return false;
  if (DroppedByStore(log, *event, kKindHostsModified)) return false;
  return log.WriteLogLine(kRecordTypeEvent, line, times.code == 1, kFilterNotAsked, event->GetEventId());
}

// Re-logging uses the decoration group and the caller's record type, goes through
// ValidateAndSendLine, and skips both the customer exclusion and the store check.
bool RelogHostsModifiedLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  std::string line = HostsModifiedLine(operation, *event, times, configuration.get(), DecorationGroupOf(operation));
  return log.ValidateAndSendLine(recordType, line, times.code == 1, event->GetEventId());
}

bool WriteIocMatchLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  // The store check comes before the configuration and the times are read.
  if (DroppedByStore(log, *event, kKindIocMatch)) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  std::u16string machineId;
  // machineId starts empty and is only filled when a configuration exists.
  if (configuration != nullptr) GetConfigStringValue(configuration.get(), kItemMachineId, &machineId);
  Line line("41");
  line.Field(times.logTime.view()).Wide(event->GetIocMatch()).Field("0").Wide(machineId);
  line.Escaped(GetLogUserName(operation.GetUserName(), configuration.get()));
  line.Field(times.isoTime.view()).Num(times.code);
  // Passes event id 0, so this line carries no event id.
  return log.WriteLogLine(kRecordTypeEvent, line.Text(), times.code == 1, kFilterNotAsked, 0);
}

bool WriteIdsReportLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  Line line("53");
  line.Field(times.logTime.view()).Field("2").Field("64").Num(event->GetMatchCounter());
  // The flag is 1 only when the firewall action equals kActionAttackBlocked (4); the next field is
  // written empty.
  line.Num(event->GetFirewallAction() == kActionAttackBlocked ? 1 : 0).Field("");
  line.Field("33").Field("7").Field("123");
  line.Wide(event->GetSourceAddress()).Wide(event->GetDestinationAddress());
  line.Num(event->GetSourcePort()).Num(event->GetDestinationPort());
  line.Wide(event->GetSourceMac()).Wide(event->GetDestinationMac());
  line.Num(event->GetTransportProtocol()).Num(event->GetAttackType()).Num(event->GetSubAttackType());
  line.Num(kIdsReportCode).Field(times.isoTime.view()).Num(times.code).Field("");
  return log.WriteLogLine(kRecordTypeEvent, line.Text(), times.code == 1, kFilterNotAsked, event->GetEventId());
}

// Without an event, a default record is returned. The process path is escaped here, so writers put
// it in as a plain field.
BlockedUrlRecord MakeBlockedUrlRecord(COperationInfoBase& operation) {
  BlockedUrlRecord record;
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return record;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  record.url = Utf16ToUtf8(event->GetUrl());
  record.processMd5 = Utf16ToUtf8(operation.GetProcessMd5Text());
  record.processPath = EscapeLogField(Utf16ToUtf8(operation.GetCanonicalProcessPath(false)));
  record.processUid = ResolveLogProcessUid(event->GetProcessKey());
  record.resultCode = operation.GetLogAction();
  record.userName = Utf16ToUtf8(GetLogUserName(operation.GetUserName(), configuration.get()));
  record.classification = operation.GetClassification();
  record.malwareType = event->GetMalwareType();
  record.urlCategory = event->GetUrlCategory();
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  record.historyValue = session.threadValue;
  record.treeId = session.treeId;
  record.sessionShortId = session.sessionShortId;
  record.historyKey = session.processUid;
  return record;
}

bool LogBlockedUrl(COrlendaLog& log, COperationInfoBase& operation) {
  if (operation.GetEvent() == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // In switch mode two no URL line is written.
  if (IsSwitchModeTwo(configuration.get())) return false;
  const BlockedUrlRecord record = MakeBlockedUrlRecord(operation);
  const auto store = log.Store();
  // Without a store nothing is merged: every URL is written at once.
  if (store != nullptr && !store->MergeBlockedUrl(record)) {
    LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "kind-51 line of a repeated URL left to the store's flush");
    return false;
  }
  return WriteBlockedUrlLine(log, record, &operation);
}

// With an operation that has an event, the event's times and id are used. Otherwise the current
// time is taken and the event id is 0.
bool WriteBlockedUrlLine(COrlendaLog& log, const BlockedUrlRecord& record, COperationInfoBase* operation) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  EventDateTime times;
  uint64_t eventId = 0;
  CEventBase* event = operation != nullptr ? operation->GetEvent() : nullptr;
  if (event != nullptr) {
    times = GetEventDateTime(*operation, configuration.get());
    eventId = event->GetEventId();
  } else {
    std::string logTime;
    std::string isoTime;
    times.code = GetCurrentLogTimeFields(logTime, isoTime, configuration.get());
    times.logTime = logTime;
    times.isoTime = isoTime;
  }
  Line line("51");
  // The URL is Base64-encoded, so separators inside it cannot split the line.
  line.Field(times.logTime.view()).Field(Base64EncodeString(record.url)).Field(record.processMd5);
  line.Field(record.processPath).Num(record.processUid).Field("32").Field("8192").Num(record.resultCode);
  line.Field(record.userName).Num(record.classification).Field("1").Num(record.malwareType).Num(record.urlCategory);
  line.Field(times.isoTime.view()).Num(times.code);
  line.Num(record.treeId).Num(record.sessionShortId).Num(record.historyValue).Field("1").Field("1");
  return log.WriteLogLine(kRecordTypeEvent, line.Text(), times.code == 1, kFilterNotAsked, eventId);
}

}  // namespace Vexo::Controller
