#include "controller/log/system_event_lines.h"

#include <memory>
#include <string_view>

#include "controller/events/event_base.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/merge_records.h"
#include "controller/operations/operation_info.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace SystemEventLines {

constexpr uint32_t kTypeWmiPersistence = 57;
constexpr uint32_t kTypeWmiMonitor = 82;
constexpr uint32_t kTypeWmiUserCreation = 62;
constexpr uint32_t kWmiMonitorSubKind = 13;

void Put(std::string& line, std::string_view field) {
  line.push_back(';');
  line.append(field);
}
void PutPlain(std::string& line, std::u16string_view text) { Put(line, Utf16ToUtf8(text)); }
void PutEscaped(std::string& line, std::u16string_view text) { Put(line, EscapeLogField(Utf16ToUtf8(text))); }
template <typename Number>
void PutNumber(std::string& line, Number value) {
  Put(line, std::to_string(value));
}

using StreamWriter = bool (*)(std::string& line, COperationInfoBase& operation);

// The kind-specific fields of a stream writer's line, in their order.
struct StreamFields {
  std::string subKind;
  std::string f4, f5, f6, f7, f8, f9, f10;
  std::string f13, f14, f15, f16;
};

// A whole stream line: the fields, the repeat count 1, the decoration
// group and the session fields. Answers whether the time-source code is 1.
bool ComposeStreamLine(std::string& line, COperationInfoBase& operation, const EventDateTime& times,
                       const StreamFields& f) {
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  line = "45";
  Put(line, f.subKind);
  Put(line, times.logTime.view());
  for (const std::string* field : {&f.f4, &f.f5, &f.f6, &f.f7, &f.f8, &f.f9, &f.f10}) Put(line, *field);
  Put(line, times.isoTime.view());
  PutNumber(line, times.code);
  for (const std::string* field : {&f.f13, &f.f14, &f.f15, &f.f16}) Put(line, *field);
  Put(line, "1");
  Put(line, Utf16ToUtf8(operation.GetDecorationText()));
  PutNumber(line, operation.GetDecorationMode());
  PutNumber(line, session.treeId);
  PutNumber(line, session.sessionShortId);
  PutNumber(line, session.threadValue);
  return times.code == 1;
}

// The event's "Timestamp": the account events keep theirs apart.
EventDateTime WmiTimes(COperationInfoBase& operation, IConfigurable* configuration) {
  const CEventBase* event = operation.GetEvent();
  uint64_t stamp = 0;
  if (event != nullptr) stamp = event->GetWmiTimestamp() != 0 ? event->GetWmiTimestamp() : event->GetAccountTimestamp();
  return GetOperationLogTimeFields(&operation, stamp, configuration);
}

std::string PlainUserName(std::u16string_view user, IConfigurable* configuration) {
  return Utf16ToUtf8(GetLogUserName(user, configuration));
}

// The account line of a password reset ("12") or an account change ("11").
bool WriteAccountLine(std::string& line, COperationInfoBase& operation, bool passwordReset) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  f.subKind = passwordReset ? "12" : "11";
  f.f4 = Utf16ToUtf8(event->GetAccountName());
  f.f5 = Utf16ToUtf8(event->GetAccountDomain());
  if (!passwordReset) f.f6 = Utf16ToUtf8(event->GetTargetDomain());
  f.f7 = PlainUserName(event->GetTargetAccountName(), configuration.get());
  if (passwordReset) f.f9 = Utf16ToUtf8(event->GetTargetDomain());
  f.f13 = "0";
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

std::string Escaped(std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); }

// The fields the WMI activity lines (command line, persistence) share.
StreamFields WmiActivityFields(COperationInfoBase& /*operation*/, CEventBase& event, IConfigurable* configuration) {
  StreamFields f;
  f.f6 = Escaped(event.GetRemoteHostName());
  f.f7 = Escaped(GetLogUserName(event.GetRemoteUser(), configuration));
  f.f8 = event.IsWmiLocal() ? "1" : "0";
  f.f13 = std::to_string(ResolveLogProcessUid(event.GetProcessKey()));
  return f;
}

// A stream writer of a kind whose line is not built here: it writes
// nothing and the operation is not logged.
template <const char* kName>
bool NotBuiltStreamWriter(std::string&, COperationInfoBase&) {
  TraceLogNotBuilt(kName);
  return false;
}
constexpr char kActiveScript[] = "WriteWmiActiveScriptLine";
constexpr char kGroupChange[] = "WriteWmiGroupChangeLine";
constexpr char kAmsi[] = "WriteAmsiLine";
constexpr char kMitreCmd[] = "WriteMitreCmdLine";

struct StreamWriterRow {
  uint32_t type;
  StreamWriter writer;
  bool built;  // a row whose writer is built writes a line
};

const StreamWriterRow kStreamWriters[] = {
    {55, &WriteWmiCommandLineLine, true},
    {56, &NotBuiltStreamWriter<kActiveScript>, false},
    {62, &WriteWmiUserCreationLine, true},
    {63, &NotBuiltStreamWriter<kGroupChange>, false},
    {77, &WriteWmiPasswordResetLine, true},
    {78, &WriteWmiServiceInstallLine, true},
    {79, &WriteWmiAccountChangeLine, true},
    {84, &WriteWmiLoginAttemptLine, true},
    {85, &WriteWmiScheduledTaskLine, true},
    {86, &WriteWmiSpecialPrivilegeLine, true},
    {88, &WriteWmiFilterOperationLine, true},
    {206, &NotBuiltStreamWriter<kAmsi>, false},
    {211, &NotBuiltStreamWriter<kMitreCmd>, false},
};

const StreamWriterRow* StreamWriterOf(uint32_t type) {
  for (const StreamWriterRow& row : kStreamWriters) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

}  // namespace SystemEventLines

using namespace SystemEventLines;

bool WriteWmiCommandLineLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f = WmiActivityFields(operation, *event, configuration.get());
  f.subKind = "0";
  f.f4 = Utf16ToUtf8(event->GetWmiName());
  f.f5 = Escaped(event->GetCommandLine());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiPersistenceLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f = WmiActivityFields(operation, *event, configuration.get());
  f.subKind = "2";
  f.f4 = Escaped(event->GetWmiFilterName());
  f.f5 = Escaped(event->GetWmiConsumerName());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiPersistenceDetailLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f = WmiActivityFields(operation, *event, configuration.get());
  f.subKind = "3";
  f.f4 = Escaped(event->GetWmiFilterName());
  f.f5 = Escaped(event->GetWmiQuery());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiUserCreationLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  f.subKind = std::to_string(event->GetAccountOperationType());
  f.f4 = Utf16ToUtf8(event->GetAccountSid());
  f.f5 = Utf16ToUtf8(event->GetAccountStatus());
  f.f7 = PlainUserName(event->GetAccountDomain() + u"\\" + event->GetAccountName(), configuration.get());
  f.f13 = std::to_string(ResolveLogProcessUid(event->GetProcessKey()));
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiPasswordResetLine(std::string& line, COperationInfoBase& operation) {
  return WriteAccountLine(line, operation, true);
}

bool WriteWmiAccountChangeLine(std::string& line, COperationInfoBase& operation) {
  return WriteAccountLine(line, operation, false);
}

bool WriteWmiFilterOperationLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  f.subKind = "18";
  f.f4 = std::to_string(event->GetWmiProcessId());
  f.f5 = event->GetWmiOperationCode() == 1 ? "1" : "2";
  f.f6 = Escaped(GetComputerNameText());
  f.f7 = PlainUserName(event->GetWmiUser(), configuration.get());
  f.f9 = Utf16ToUtf8(event->GetWmiObjectName());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiLoginAttemptLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  f.subKind = "14";
  f.f4 = Utf16ToUtf8(event->GetLoginAttemptRemoteDomain() + u"\\" + event->GetLoginAttemptRemoteUser());
  f.f5 = Utf16ToUtf8(event->GetLoginAttemptRemotePort());
  f.f7 = PlainUserName(event->GetLoginAttemptDomain() + u"\\" + event->GetLoginAttemptUser(), configuration.get());
  f.f9 = Utf16ToUtf8(event->GetLoginAttemptProcess());
  // The event's process key as it is, not resolved to a uid.
  f.f13 = std::to_string(event->GetProcessKey());
  f.f14 = Escaped(event->GetLoginAttemptRemoteMachine());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiServiceInstallLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  f.subKind = "10";
  f.f4 = Utf16ToUtf8(event->GetServiceName());
  f.f5 = Escaped(event->GetServiceCommandLine());
  f.f6 = std::to_string(event->GetServiceType());
  f.f7 = PlainUserName(event->GetAccountName(), configuration.get());
  f.f9 = Utf16ToUtf8(event->GetServiceAccount());
  f.f13 = std::to_string(event->GetServiceStart());
  f.f14 = Escaped(event->GetRemoteHostName());
  f.f15 = Escaped(event->GetClientMachineIp());
  // The only line with field 16: the event's "IsLocal".
  f.f16 = event->IsAccountLocal() ? "1" : "0";
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiScheduledTaskLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // The two numbers of the detail: the 32-bit value sign-extended to 64
  // bits and printed unsigned.
  const auto widened = [](uint32_t value) {
    return std::to_string(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))));
  };
  StreamFields f;
  f.subKind = "15";
  f.f4 = Utf16ToUtf8(event->GetTaskName());
  f.f5 = Escaped(event->GetTaskContent());
  f.f6 = Escaped(event->GetWmiMachineName());
  f.f7 = PlainUserName(event->GetAccountDomain() + u"\\" + event->GetAccountName(), configuration.get());
  f.f8 = event->IsLogonLocal() ? "1" : "0";
  f.f9 = Utf16ToUtf8(event->GetLoginAttemptProcess()) + "|" + widened(event->GetLogonTypeValue()) + "|" +
         Utf16ToUtf8(event->GetAuthType()) + "|" + widened(event->GetTaskOperationType());
  f.f13 = std::to_string(event->GetTargetProcessKey());
  f.f14 = Escaped(event->GetRemoteHostName());
  f.f15 = Utf16ToUtf8(event->GetClientMachineIp());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiSpecialPrivilegeLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  f.subKind = "16";
  f.f4 = Utf16ToUtf8(event->GetAuthType()) + "|" + Utf16ToUtf8(event->GetLoginAttemptProcess());
  f.f5 = Utf16ToUtf8(event->GetPrivilegeList());
  f.f6 = Escaped(event->GetWmiMachineName());  // these events carry none
  f.f7 = PlainUserName(event->GetLoginAttemptDomain() + u"\\" + event->GetLoginAttemptUser(), configuration.get());
  f.f8 = event->IsLogonLocal() ? "1" : "0";
  f.f9 = std::to_string(event->GetLogonTypeValue());
  f.f13 = std::to_string(event->GetTargetProcessKey());
  f.f14 = Escaped(event->GetRemoteHostName());
  f.f15 = Utf16ToUtf8(event->GetClientMachineIp());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteSystemEventLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  bool result = false;
  if (event != nullptr) {
    const uint32_t type = event->GetOperationType();
    const uint64_t eventId = event->GetEventId();
    if (type == kTypeWmiMonitor) {
      result = WriteWmiMonitorLine(log, recordType, operation);
    } else if (type == kTypeWmiPersistence) {
      std::string line;
      bool sourceIsOne = WriteWmiPersistenceLine(line, operation);
      result = log.SendLine(recordType, line, sourceIsOne, eventId);
      // The detail line goes whatever the first answer was; its own answer
      // is not used.
      std::string detail;
      sourceIsOne = WriteWmiPersistenceDetailLine(detail, operation);
      log.SendLine(recordType, detail, sourceIsOne, eventId);
    } else if (type == kTypeWmiUserCreation) {
      // The creation flag becomes the sub-kind: set 4, clear 5.
      const uint32_t flag = event->GetAccountOperationType();
      if (flag == 1) event->SetAccountOperationType(4);
      if (flag == 0) event->SetAccountOperationType(5);
      std::string line;
      const bool sourceIsOne = WriteWmiUserCreationLine(line, operation);
      result = log.SendLine(recordType, line, sourceIsOne, eventId);
    } else if (const StreamWriterRow* row = StreamWriterOf(type); row != nullptr) {
      std::string line;
      const bool sourceIsOne = row->writer(line, operation);
      if (row->built) result = log.SendLine(recordType, line, sourceIsOne, eventId);
    }
  }
  operation.GetEventLogScope().Commit(result);
  return result;
}

bool WriteWmiMonitorLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  SystemEventLogRecord record;
  record.subKind = kWmiMonitorSubKind;
  record.eventTime = event->GetWmiTimestamp();
  record.operationText = event->GetWmiOperation();
  record.commandLine = event->GetCommandLine();
  record.processUid = event->IsWmiLocal() ? ResolveLogProcessUid(event->GetWmiClientProcessId())
                                          : event->GetWmiClientProcessId();
  record.canonicalPath = operation.GetCanonicalPath();
  record.clientMachine = event->GetRemoteHostName();
  record.userName = event->GetRemoteUser();
  record.isLocal = event->IsWmiLocal() ? 1 : 0;
  record.repeatCount = 0;
  record.clientAddress = event->GetClientMachineIp();
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  record.session.historyValue = session.threadValue;
  record.session.treeId = session.treeId;
  record.session.sessionShortId = session.sessionShortId;
  record.session.historyKey = session.processUid;
  return ComposeSystemEventLine(log, recordType, record, true, &operation);
}

bool ComposeSystemEventLine(COrlendaLog& log, uint32_t recordType, SystemEventLogRecord& record, bool merge,
                            COperationInfoBase* operation) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  CEventBase* event = operation != nullptr ? operation->GetEvent() : nullptr;
  const EventDateTime times = GetOperationLogTimeFields(event != nullptr ? operation : nullptr, record.eventTime,
                                                        configuration.get());
  if (record.session.treeId == 0) {
    ProcessSessionSources& sources = TheProcessSessionSources();
    std::unique_ptr<SessionProcess> process =
        sources.HasHistory() ? sources.ProcessByUid(record.processUid) : nullptr;
    if (process != nullptr) {
      const uint32_t threadId = event != nullptr ? static_cast<uint32_t>(event->GetThreadKey()) : 0;
      const ProcessSessionValues session = GetProcessObjectSessionFields(std::move(process), threadId);
      record.session.historyValue = session.threadValue;
      record.session.treeId = session.treeId;
      record.session.sessionShortId = session.sessionShortId;
      record.session.historyKey = session.processUid;
    }
  }
  const bool local = record.isLocal != 0;
  std::string line = "45";
  PutNumber(line, record.subKind);
  Put(line, times.logTime.view());
  PutEscaped(line, record.operationText);
  PutEscaped(line, record.commandLine);
  PutEscaped(line, local ? std::u16string_view(record.clientMachine) : GetComputerNameText());
  PutPlain(line, GetLogUserName(record.userName, configuration.get()));
  Put(line, local ? "1" : "0");
  PutEscaped(line, record.canonicalPath);
  Put(line, "");
  Put(line, times.isoTime.view());
  PutNumber(line, times.code);
  PutNumber(line, record.processUid);
  PutEscaped(line, local ? std::u16string_view() : std::u16string_view(record.clientMachine));
  PutEscaped(line, record.clientAddress);
  line.push_back(';');  // field 16 stays empty
  const bool sourceIsOne = times.code == 1;
  const auto appendTail = [&](std::string_view group) {
    PutNumber(line, record.repeatCount);
    line.append(group);
    PutNumber(line, record.session.treeId);
    PutNumber(line, record.session.sessionShortId);
    PutNumber(line, record.session.historyValue);
  };

  if (event == nullptr) {
    appendTail(log.GetLastSentText(nullptr));
    return log.WriteLogLine(recordType, line, sourceIsOne, kFilterNotAsked, 0);
  }
  if (operation->GetDecorationMode() != 0) {
    std::string group = ";";
    group.append(Utf16ToUtf8(operation->GetDecorationText()));
    group.push_back(';');
    group.append(std::to_string(operation->GetDecorationMode()));
    appendTail(group);
    return log.WriteLogLine(recordType, line, sourceIsOne, kFilterNotAsked, event->GetEventId());
  }
  int32_t mode = kFilterNotAsked;
  if (log.HasEventFilter()) {
    mode = log.MatchEventFilter(line);
    if (mode == kFilterBan) {
      LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                         "kind-45 line banned by the event filter");
      return false;
    }
  }
  CLogStore* store = log.Store();
  // The filter's entry limit is not handed over by the matcher: 0 (none).
  if (merge && store != nullptr && !store->MergeWmiRecord(record, mode, 0)) return false;
  appendTail(log.GetLastSentText(operation));
  return log.WriteLogLine(recordType, line, sourceIsOne, mode, event->GetEventId());
}

}  // namespace Vexo::Controller
