/*
 * Builds the kind-45 log lines of WMI, account, logon, service, task, AMSI and command events and
 * sends them through the log object. WriteSystemEventLine chooses by operation type: the WMI
 * monitor goes through ComposeSystemEventLine, which may consult the event filter and merge the
 * record into the store. Persistence subscriptions send two lines, user creations rewrite their
 * flag first, and unclassified group changes are dropped. Any other type is looked up in
 * kStreamWriters, whose writers fill a StreamFields and let ComposeStreamLine lay out the line.
 * The operation's event-log scope is then committed with the result.
 */
#include "controller/log/system_event_lines.h"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "controller/events/analysis_requests.h"
#include "controller/events/event_base.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/merge_records.h"
#include "controller/operations/account_identity.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"
#include "platform/maker/kvlutil/md5.h"

namespace Vexo::Controller {

namespace SystemEventLines {

constexpr uint32_t kWmiMonitorSubKind = 13;
constexpr uint32_t kItemCustomerId = 0x01012001;
constexpr uint32_t kItemDeviceId = 0x04009067;

// Every field, the first included, is preceded by ';': appending "a" and then "" to "45" gives
// "45;a;".
void Put(std::string& line, std::string_view field) {
  line.push_back(';');
  line.append(field);
}
void PutPlain(std::string& line, std::u16string_view text) { Put(line, Utf16ToUtf8(text)); }
// Only PutEscaped passes the UTF-8 text through EscapeLogField; PutPlain writes it unchanged.
void PutEscaped(std::string& line, std::u16string_view text) { Put(line, EscapeLogField(Utf16ToUtf8(text))); }
template <typename Number>
void PutNumber(std::string& line, Number value) {
  Put(line, std::to_string(value));
}

using StreamWriter = bool (*)(std::string& line, COperationInfoBase& operation);

// The kind-specific fields of a stream writer's line, in their order.
struct StreamFields {
  // subKind is field 2 and each fN is field N of the line; fields 1, 3, 11, 12 and everything
  // after 16 come from ComposeStreamLine, and any member left default is written as an empty
  // field.
  std::string subKind;
  std::string f4, f5, f6, f7, f8, f9, f10;
  std::string f13, f14, f15, f16;
};

// A whole stream line: the fields, the repeat count 1, the decoration
// group and the session fields. Answers whether the time-source code is 1.
bool ComposeStreamLine(std::string& line, COperationInfoBase& operation, const EventDateTime& times,
                       const StreamFields& f) {
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  // Layout: 1 "45", 2 sub-kind, 3 log time, 4 to 10, 11 ISO time, 12 time-source code, 13 to 16,
  // 17 repeat count, 18 decoration text, 19 decoration mode, 20 tree id, 21 short session id, 22
  // thread value; whatever the line held before is replaced.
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
  // The line is composed in full even when this answer is false; callers pass it to SendLine as
  // the source flag.
  return times.code == 1;
}

// The event's "Timestamp": the account events keep theirs apart.
EventDateTime WmiTimes(COperationInfoBase& operation, IConfigurable* configuration) {
  const CEventBase* event = operation.GetEvent();
  uint64_t stamp = 0;
  // Prefers the WMI timestamp and falls back to the account timestamp when that is 0; without an
  // event the stamp stays 0.
  if (event != nullptr) stamp = event->GetWmiTimestamp() != 0 ? event->GetWmiTimestamp() : event->GetAccountTimestamp();
  return GetOperationLogTimeFields(&operation, stamp, configuration);
}

std::string PlainUserName(std::u16string_view user, IConfigurable* configuration) {
  return Utf16ToUtf8(GetLogUserName(user, configuration));
}

// The account line of a password reset ("12") or an account change ("11").
bool WriteAccountLine(std::string& line, COperationInfoBase& operation, bool passwordReset) {
  CEventBase* event = operation.GetEvent();
  // As in every writer below, a missing event answers false and leaves the line untouched;
  // otherwise the answer is only ComposeStreamLine's source flag.
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  // A reset puts the target domain in field 9, an account change in field 6; both write "0" in
  // field 13 instead of a process uid.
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
  // Fills fields 6, 7, 8 and 13 only; each caller adds its sub-kind and fields 4 and 5, and the
  // operation argument is not read.
  StreamFields f;
  f.f6 = Escaped(event.GetRemoteHostName());
  f.f7 = Escaped(GetLogUserName(event.GetRemoteUser(), configuration));
  // Field 8 is "1" for a local WMI call and "0" otherwise.
  f.f8 = event.IsWmiLocal() ? "1" : "0";
  f.f13 = std::to_string(ResolveLogProcessUid(event.GetProcessKey()));
  return f;
}

// The MD5 of a script file as 32 lower-case digits, asked without a token;
// zeros for no path or a file that cannot be hashed.
std::string ScriptFileMd5Text(std::u16string_view path) {
  // The digest starts zeroed, so an empty path yields 32 '0' digits without asking the hash
  // service.
  std::array<uint8_t, 16> md5{};
  if (!path.empty() && TheOperationServices().ComputeFileHashes(path, md5.data(), nullptr, nullptr, nullptr, false)) {
    md5.fill(0);
  }
  return Md5ToHexA(md5);
}

// The UTF-16 bytes of a text (two a unit, little-endian, no terminator).
std::vector<uint8_t> SystemEventUtf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  // The bytes come from shifts, so the order is little-endian on any host: u"A" gives 0x41 then
  // 0x00.
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

std::string SystemEventMd5HexOfBytes(const std::vector<uint8_t>& bytes) {
  MD5_CTX context;
  MD5Init(&context);
  // Empty input skips MD5Update, yet MD5Final still gives a digest, so the hex text is always 32
  // digits long.
  if (!bytes.empty()) MD5Update(&context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::array<uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  return Md5ToHexA(digest);
}

// A text item of the configuration; empty when it cannot be read.
std::u16string SystemEventConfigText(IConfigurable* configuration, uint32_t item) {
  std::u16string text;
  // The status is read as a signed 32-bit value and a negative one counts as failure, as does a
  // null configuration.
  if (configuration == nullptr || static_cast<int32_t>(GetConfigStringValue(configuration, item, &text)) < 0) {
    return {};
  }
  return text;
}

// The text the process history gives after the image path of the event's
// process (its command line), trailing blanks removed; empty without a
// history, a process object or for the system's own process keys.
std::u16string MitreHistoryText(const CEventBase& event) {
  const uint64_t processKey = event.GetProcessKey();
  // Keys 0 through 4 and the all-ones 32-bit value answer empty without touching the history.
  if (processKey <= 4 || processKey == 0xFFFFFFFFull) return {};
  ProcessSessionSources& sources = TheProcessSessionSources();
  if (!sources.HasHistory()) return {};
  // The key is narrowed to 32 bits for the history lookup.
  std::unique_ptr<SessionProcess> process = sources.ProcessById(static_cast<uint32_t>(processKey));
  if (process == nullptr) return {};
  std::u16string text = process->CommandLine();
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

struct StreamWriterRow {
  uint32_t type;
  StreamWriter writer;
};

// WriteSystemEventLine tests its explicit operation types first, so a row here is reached only for
// a type none of those branches took; the persistence writers have no row.
const StreamWriterRow kStreamWriters[] = {
    // clang-format off
    {55, &WriteWmiCommandLineLine},
    {56, &WriteWmiActiveScriptLine},
    {62, &WriteWmiUserCreationLine},
    {63, &WriteWmiGroupChangeLine},
    {77, &WriteWmiPasswordResetLine},
    {78, &WriteWmiServiceInstallLine},
    {79, &WriteWmiAccountChangeLine},
    {84, &WriteWmiLoginAttemptLine},
    {85, &WriteWmiScheduledTaskLine},
    {86, &WriteWmiSpecialPrivilegeLine},
    {88, &WriteWmiFilterOperationLine},
    {206, &WriteAmsiLine},
    {211, &WriteMitreCmdLine},
    // clang-format on
};

// Linear search in table order; the first matching row wins and an unlisted type gives nullptr,
// which leaves WriteSystemEventLine's result false.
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
  // Sub-kind 0 marks a command line; the active-script writer below uses 1 and adds the script's
  // file name and its MD5.
  f.subKind = "0";
  f.f4 = Utf16ToUtf8(event->GetWmiName());
  f.f5 = Escaped(event->GetCommandLine());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiActiveScriptLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f = WmiActivityFields(operation, *event, configuration.get());
  f.subKind = "1";
  f.f4 = Utf16ToUtf8(event->GetWmiName());
  f.f5 = Escaped(event->GetCommandLine());
  f.f9 = Escaped(event->GetWmiFileName());
  f.f10 = ScriptFileMd5Text(event->GetWmiFileName());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteWmiGroupChangeLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f;
  // The event's raw add/remove flag is the sub-kind.
  f.subKind = std::to_string(event->GetAccountOperationType());
  f.f4 = Utf16ToUtf8(event->GetGroupName());
  f.f7 = PlainUserName(event->GetMemberFullName(), configuration.get());
  f.f8 = event->IsAccountLocal() ? "1" : "0";
  f.f9 = Utf16ToUtf8(event->GetMemberSid());
  f.f13 = std::to_string(ResolveLogProcessUid(event->GetProcessKey()));
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteAmsiLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // AMSI lines take their times from GetEventDateTime, not from the WMI or account timestamp of
  // WmiTimes.
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const std::u16string customerId = SystemEventConfigText(configuration.get(), kItemCustomerId);
  const std::u16string deviceId = SystemEventConfigText(configuration.get(), kItemDeviceId);
  const std::vector<uint8_t> content = SystemEventUtf16Bytes(event->GetAmsiContent());
  // The hash covers the UTF-16 bytes of the content, the same bytes later Base64-encoded into the
  // XML, so field 10 and the XML's Hash name the same buffer.
  const std::string hash = SystemEventMd5HexOfBytes(content);
  StreamFields f;
  f.subKind = "17";
  f.f4 = Utf16ToUtf8(event->GetAmsiAppName());
  f.f5 = Escaped(event->GetAmsiProcessPath());
  f.f6 = Escaped(event->GetAmsiContentName());
  // A scan carries neither a user nor a locality: the log form of an empty
  // name, and "0".
  f.f7 = Escaped(GetLogUserName(u"", configuration.get()));
  f.f8 = "0";
  f.f10 = hash;
  f.f13 = std::to_string(ResolveLogProcessUid(event->GetProcessKey()));
  const bool sourceIsOne = ComposeStreamLine(line, operation, times, f);
  // The scanned buffer goes to the analysis service before the line is sent.
  BuildAmsiBufferXml(customerId, deviceId, times.logTime.view(), Utf8ToUtf16(hash), content.data(),
                     static_cast<uint32_t>(content.size()));
  return sourceIsOne;
}

bool WriteMitreCmdLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const std::u16string processPath = operation.GetCanonicalProcessPath(true);
  StreamFields f;
  f.subKind = "19";
  f.f4 = Escaped(event->GetCmdCommand());
  // Field 5 is the history's command line of the event's process, empty for the excluded keys or
  // when no history or process is found.
  f.f5 = Escaped(MitreHistoryText(*event));
  f.f6 = Escaped(GetComputerNameText());
  f.f7 = Escaped(GetLogUserName(operation.GetUserName(), configuration.get()));
  // Field 8 is "0" when the user token belongs to a remote session, else "1".
  f.f8 = IsRemoteSessionToken(event->GetUserToken()) ? "0" : "1";
  f.f9 = Escaped(processPath);
  f.f13 = std::to_string(ResolveLogProcessUid(event->GetProcessKey()));
  return ComposeStreamLine(line, operation, times, f);
}

std::string ComposeAmsiBufferXml(std::u16string_view customerId, std::u16string_view deviceId, std::string_view date,
                                 std::u16string_view hash, const uint8_t* content, uint32_t length) {
  // Each element goes on its own tab-indented line and the closing root tag has no newline after
  // it.
  std::string document = "<?xml version=\"1.0\"?>\n";
  document.append(
      "<AMSIBufferInfo xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n");
  const auto element = [&document](std::string_view name, std::string_view value) {
    document.append("\t<").append(name).append(">").append(value).append("</").append(name).append(">\n");
  };
  element("TarskId", Utf16ToUtf8(customerId));
  element("DeviceId", Utf16ToUtf8(deviceId));
  element("Date", date);
  element("Hash", Utf16ToUtf8(hash));
  // A null content or a zero length gives an empty BufferBase64 element instead of encoding.
  element("BufferBase64", content != nullptr && length != 0 ? Base64Encode(content, length) : std::string());
  document.append("</AMSIBufferInfo>");
  return document;
}

bool BuildAmsiBufferXml(std::u16string_view customerId, std::u16string_view deviceId, std::string_view date,
                        std::u16string_view hash, const uint8_t* content, uint32_t length) {
  // The document is composed before the service is checked, so it is built even when the answer is
  // false.
  const std::string document = ComposeAmsiBufferXml(customerId, deviceId, date, hash, content, length);
  const SharedAnalysisServiceHolder holder = TheOperationServices().AnalysisService();
  // False without a holder or an available service; otherwise the answer of the analysis request.
  if (holder == nullptr || !holder->IsAvailable()) return false;
  return RequestAmsiBufferAnalysis(holder, reinterpret_cast<const uint8_t*>(document.data()),
                                   static_cast<uint32_t>(document.size()));
}

bool WriteWmiPersistenceLine(std::string& line, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  StreamFields f = WmiActivityFields(operation, *event, configuration.get());
  // Sub-kind 2 carries the filter and consumer names; the detail line below uses sub-kind 3 with
  // the filter name and the WMI query. Both share the activity fields 6, 7, 8 and 13.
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
  // The sub-kind is the account operation type as it stands; WriteSystemEventLine rewrites 1 to 4
  // and 0 to 5 beforehand for user-creation operations.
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
  // Field 5 is "1" only for operation code 1; any other code, 0 included, gives "2".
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
  // The remote account in field 4 is joined the same way but not passed through GetLogUserName,
  // unlike the local account in field 7.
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
    // For example 3 prints "3", while 0xFFFFFFFF becomes -1 and then prints as
    // 18446744073709551615.
    return std::to_string(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))));
  };
  StreamFields f;
  f.subKind = "15";
  f.f4 = Utf16ToUtf8(event->GetTaskName());
  f.f5 = Escaped(event->GetTaskContent());
  f.f6 = Escaped(event->GetWmiMachineName());
  f.f7 = PlainUserName(event->GetAccountDomain() + u"\\" + event->GetAccountName(), configuration.get());
  f.f8 = event->IsLogonLocal() ? "1" : "0";
  // Field 9 joins four parts with '|': process, logon type, authentication type and task operation
  // type, e.g. "p|3|a|0".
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
  // The logon type is printed by std::to_string as it is, without the sign extension of the
  // scheduled-task line.
  f.f9 = std::to_string(event->GetLogonTypeValue());
  f.f13 = std::to_string(event->GetTargetProcessKey());
  f.f14 = Escaped(event->GetRemoteHostName());
  f.f15 = Utf16ToUtf8(event->GetClientMachineIp());
  return ComposeStreamLine(line, operation, WmiTimes(operation, configuration.get()), f);
}

bool WriteSystemEventLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  // Stays false unless a line was sent and accepted, including when there is no event or no writer
  // for the type.
  bool result = false;
  if (event != nullptr) {
    const uint32_t type = event->GetOperationType();
    const uint64_t eventId = event->GetEventId();
    if (type == kOperationTypeWmiMonitor) {
      // The monitor line is written through ComposeStreamLine's sibling ComposeSystemEventLine,
      // the only path here that consults the event filter and the record store.
      result = WriteWmiMonitorLine(log, recordType, operation);
    } else if (type == kOperationTypeWmiStandardPersistenceSubscription) {
      std::string line;
      bool sourceIsOne = WriteWmiPersistenceLine(line, operation);
      // The result comes from the first line alone.
      result = log.SendLine(recordType, line, sourceIsOne, eventId);
      // The detail line goes whatever the first answer was; its own answer
      // is not used.
      std::string detail;
      sourceIsOne = WriteWmiPersistenceDetailLine(detail, operation);
      log.SendLine(recordType, detail, sourceIsOne, eventId);
    } else if (type == kOperationTypeWmiUserCreations) {
      // The creation flag becomes the sub-kind: set 4, clear 5.
      const uint32_t flag = event->GetAccountOperationType();
      // Any other flag value is left and printed as it is; the event itself is changed, so later
      // readers of it see 4 or 5.
      if (flag == 1) event->SetAccountOperationType(4);
      if (flag == 0) event->SetAccountOperationType(5);
      std::string line;
      const bool sourceIsOne = WriteWmiUserCreationLine(line, operation);
      result = log.SendLine(recordType, line, sourceIsOne, eventId);
    } else if (type == kOperationTypeWmiUserGroupModification && !ClassifyUserSid(operation)) {
      // A group change whose account has no class writes no line.
      LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                         "group change of event {}: its account has no class, no line", eventId);
    } else if (const StreamWriterRow* row = StreamWriterOf(type); row != nullptr) {
      std::string line;
      const bool sourceIsOne = row->writer(line, operation);
      result = log.SendLine(recordType, line, sourceIsOne, eventId);
    }
  }
  // Commit runs on every path, with false whenever no line was accepted.
  operation.GetEventLogScope().Commit(result);
  return result;
}

bool WriteWmiMonitorLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  SystemEventLogRecord record;
  record.subKind = kWmiMonitorSubKind;
  // The raw WMI timestamp is used, without the account-timestamp fallback of WmiTimes.
  record.eventTime = event->GetWmiTimestamp();
  record.operationText = event->GetWmiOperation();
  record.commandLine = event->GetCommandLine();
  record.processUid =
      event->IsWmiLocal() ? ResolveLogProcessUid(event->GetWmiClientProcessId()) : event->GetWmiClientProcessId();
  record.canonicalPath = operation.GetCanonicalPath();
  record.clientMachine = event->GetRemoteHostName();
  record.userName = event->GetRemoteUser();
  record.isLocal = event->IsWmiLocal() ? 1 : 0;
  // Monitor lines carry repeat count 0, where stream lines write "1".
  record.repeatCount = 0;
  record.clientAddress = event->GetClientMachineIp();
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  record.session.historyValue = session.threadValue;
  record.session.treeId = session.treeId;
  record.session.sessionShortId = session.sessionShortId;
  record.session.historyKey = session.processUid;
  // Merging is requested, so ComposeSystemEventLine may fold the record into the store and send no
  // line.
  return ComposeSystemEventLine(log, recordType, record, true, &operation);
}

bool ComposeSystemEventLine(COrlendaLog& log, uint32_t recordType, SystemEventLogRecord& record, bool merge,
                            COperationInfoBase* operation) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  CEventBase* event = operation != nullptr ? operation->GetEvent() : nullptr;
  const EventDateTime times =
      GetOperationLogTimeFields(event != nullptr ? operation : nullptr, record.eventTime, configuration.get());
  // When no tree id was supplied, the session fields are looked up in the history by processUid
  // with the event's thread key, or 0 without an event; they stay 0 when there is no history or no
  // process.
  if (record.session.treeId == 0) {
    ProcessSessionSources& sources = TheProcessSessionSources();
    std::unique_ptr<SessionProcess> process = sources.HasHistory() ? sources.ProcessByUid(record.processUid) : nullptr;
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
  // A local record puts its client machine in field 6 and leaves field 14 empty; otherwise field 6
  // holds this computer's name and field 14 the client machine.
  PutEscaped(line, local ? std::u16string_view(record.clientMachine) : GetComputerNameText());
  PutPlain(line, GetLogUserName(record.userName, configuration.get()));
  Put(line, local ? "1" : "0");
  PutEscaped(line, record.canonicalPath);
  // Field 10 is always empty here.
  Put(line, "");
  Put(line, times.isoTime.view());
  PutNumber(line, times.code);
  PutNumber(line, record.processUid);
  PutEscaped(line, local ? std::u16string_view() : std::u16string_view(record.clientMachine));
  PutEscaped(line, record.clientAddress);
  line.push_back(';');  // field 16 stays empty
  const bool sourceIsOne = times.code == 1;
  // The tail (repeat count, group, tree id, short session id, history value) is appended only
  // after filtering, so the filter sees fields 1 to 16 alone.
  const auto appendTail = [&](std::string_view group) {
    PutNumber(line, record.repeatCount);
    line.append(group);
    PutNumber(line, record.session.treeId);
    PutNumber(line, record.session.sessionShortId);
    PutNumber(line, record.session.historyValue);
  };

  // Without an event the line skips filter and merge, takes the last-sent text of no operation and
  // goes out with event id 0.
  if (event == nullptr) {
    appendTail(log.GetLastSentText(nullptr));
    return log.WriteLogLine(recordType, line, sourceIsOne, kFilterNotAsked, 0);
  }
  // A decorated operation bypasses filter and merge; text "x" with mode 2 gives the group ";x;2"
  // in place of the last-sent text.
  if (operation->GetDecorationMode() != 0) {
    std::string group = ";";
    group.append(Utf16ToUtf8(operation->GetDecorationText()));
    group.push_back(';');
    group.append(std::to_string(operation->GetDecorationMode()));
    appendTail(group);
    return log.WriteLogLine(recordType, line, sourceIsOne, kFilterNotAsked, event->GetEventId());
  }
  int32_t mode = kFilterNotAsked;
  int32_t maxEvents = 0;
  // Without a filter the mode stays kFilterNotAsked and maxEvents 0; a ban drops the line after a
  // trace message.
  if (log.HasEventFilter()) {
    mode = log.MatchEventFilter(line, &maxEvents);
    if (mode == kFilterBan) {
      LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                         "kind-45 line banned by the event filter");
      return false;
    }
  }
  const auto store = log.Store();
  // Merging runs only when asked and a store exists; a false answer from MergeWmiRecord sends no
  // line and answers false.
  if (merge && store != nullptr && !store->MergeWmiRecord(record, mode, maxEvents)) return false;
  appendTail(log.GetLastSentText(operation));
  // The filter's mode travels with the line so that WriteLogLine knows how it was matched.
  return log.WriteLogLine(recordType, line, sourceIsOne, mode, event->GetEventId());
}

}  // namespace Vexo::Controller
