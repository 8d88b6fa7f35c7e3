/*
 * Builds three kinds of event lines as ';'-separated text and sends them: URL downloads (kind 14),
 * device control (kind 47) and logon sessions (kind 52). Each kind has one builder that takes the
 * group text to splice in. The first-time writers pass the log's last-sent text and send through
 * WriteLogLine with kRecordTypeEvent. The re-log writers pass DecorationGroupText and send through
 * ValidateAndSendLine with the caller's record type. Only the first-time URL writer runs the
 * Flash, extension, exclusion and store checks before building.
 */
#include "controller/log/download_device_login_lines.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "controller/events/event_base.h"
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
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace DownloadDeviceLoginLines {

constexpr int32_t kKindUrlDownload = 14;

void Add(std::string& line, std::string_view field) {
  line.push_back(';');
  line.append(field);
}
void AddEscaped(std::string& line, std::u16string_view text) { Add(line, EscapeLogField(Utf16ToUtf8(text))); }
template <typename Number>
void AddNumber(std::string& line, Number value) {
  Add(line, std::to_string(value));
}

// ";", the event's decoration (";" without one; taken once), ";", the flag.
std::string DecorationGroupText(COperationInfoBase& operation) {
  // The text starts with its own ';', so builders append it with line.append rather than Add. For
  // decoration "x" and mode 2 it reads ";x;2".
  std::string group = ";";
  group.append(Utf16ToUtf8(operation.GetDecorationText()));
  group.push_back(';');
  group.append(std::to_string(operation.GetDecorationMode()));
  return group;
}

// Traces the reason at verbose level and answers false, so every dropped kind-14 line reports
// failure to its caller.
bool NotWritten(const char* why) {
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped, "kind-14 line not written: {}", why);
  return false;
}

// The kind-14 line: `fileMd5` and `url` as chosen by the caller, `group`
// after the process uid.
std::string UrlDownloadLine(COperationInfoBase& operation, CEventBase& event, const EventDateTime& times,
                            IConfigurable* configuration, std::span<const uint8_t, 16> fileMd5, std::u16string_view url,
                            std::string_view group) {
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  std::string line = "14";
  Add(line, times.logTime.view());
  Add(line, Utf16ToUtf8(operation.GetProcessMd5Text()));
  AddEscaped(line, operation.GetCanonicalProcessPath(true));
  Add(line, Md5ToHexA(fileMd5));
  AddEscaped(line, operation.GetCanonicalPath());
  // The URL goes into the line as Base64 of its UTF-8 bytes, so it cannot bring a ';' into the
  // line.
  Add(line, Base64EncodeString(Utf16ToUtf8(url)));
  AddEscaped(line, GetLogUserName(operation.GetUserName(), configuration));
  Add(line, times.isoTime.view());
  AddNumber(line, times.code);
  AddNumber(line, ResolveLogProcessUid(event.GetProcessKey()));
  // The group text brings its own leading ';' and sits between the process uid and the session
  // block.
  line.append(group);
  AddNumber(line, session.treeId);
  AddNumber(line, session.sessionShortId);
  AddNumber(line, session.threadValue);
  return line;
}

std::string DeviceControlLine(CEventBase& event, const EventDateTime& times, std::string_view group) {
  std::string line = "47";
  Add(line, times.logTime.view());
  AddNumber(line, static_cast<int32_t>(event.GetOperationId()));
  AddNumber(line, static_cast<int32_t>(event.GetDeviceType()));
  Add(line, event.IsDeviceDenied() ? "1" : "0");
  AddEscaped(line, event.GetDevicePath());
  AddEscaped(line, event.GetDeviceUniqueId());
  AddEscaped(line, event.GetDeviceClassName());
  Add(line, "");  // a text the device event never fills
  AddEscaped(line, event.GetDeviceDescription());
  AddEscaped(line, event.GetDeviceManufacturer());
  AddEscaped(line, event.GetDeviceDescription());
  Add(line, times.isoTime.view());
  AddNumber(line, times.code);
  line.append(group);
  return line;
}

std::string SessionLoginLine(COperationInfoBase& operation, CEventBase& event, const EventDateTime& times,
                             std::string_view group) {
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  std::string line = "52";
  Add(line, times.logTime.view());
  const int32_t action = event.GetLoginActionType();
  // A login action of -1 leaves the field empty instead of writing "-1".
  Add(line, action == -1 ? std::string() : std::to_string(action));
  AddNumber(line, event.GetLoginType());
  AddNumber(line, event.GetLoginResultCode());
  Add(line, EscapeLogField(Utf16ToUtf8(event.GetLoginDomain()) + "\\" + Utf16ToUtf8(event.GetLoginUser())));
  Add(line, event.IsLoginInteractive() ? "1" : "0");
  AddEscaped(line, event.GetLoginRemoteMachine());
  Add(line, Utf16ToUtf8(event.GetLoginRemoteMachineIp()));
  Add(line, EscapeLogField(std::to_string(event.GetLoginRemotePort())));
  Add(line, times.isoTime.view());
  AddNumber(line, times.code);
  // A constant "1" field comes before the group text. In this kind the process uid and session
  // block come after the group.
  Add(line, "1");
  line.append(group);
  AddNumber(line, ResolveLogProcessUid(event.GetProcessKey()));
  AddNumber(line, session.treeId);
  AddNumber(line, session.sessionShortId);
  AddNumber(line, session.threadValue);
  return line;
}

}  // namespace DownloadDeviceLoginLines

using namespace DownloadDeviceLoginLines;

bool WriteUrlDownloadLine(COrlendaLog& log, COperationInfoBase& operation, const std::u16string_view* url) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const std::u16string& target = event->GetCanonicalTargetPath();
  // This check runs before the extension list and ignores case, so a ".swf" target is dropped even
  // when its extension is listed.
  if (EndsWithNoCase(target, u".SWF")) return NotWritten("a Flash file");
  // An empty target path skips the extension check. A non-empty one needs a loaded deep-hardening
  // configuration that lists its extension.
  if (!target.empty()) {
    const DeepHardeningConfig* config = TheDeepHardeningConfig();
    if (config == nullptr || !config->IsListedExtension(target)) return NotWritten("an extension not listed");
  }
  if (IsCustomerProcessExcluded(operation, kKindUrlDownload)) return NotWritten("customer exclusion");
  // The store check runs only when the log has a store. The image path, the line kind and the
  // operation type decide the drop.
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetCanonicalImagePath(), kKindUrlDownload,
                                                static_cast<int32_t>(event->GetOperationType()), nullptr)) {
    return NotWritten("dropped by the line store");
  }
  std::array<uint8_t, 16> fileMd5{};
  std::u16string_view urlText;
  // With a URL from the caller, the MD5 is the operation's file record's. Otherwise 16 bytes are
  // copied from the event's MD5 and the event's own URL is used.
  if (url != nullptr) {
    fileMd5 = OperationRecordMd5(operation);
    urlText = *url;
  } else {
    std::copy_n(event->GetMd5(), fileMd5.size(), fileMd5.begin());
    urlText = event->GetUrl();
  }
  // The last-sent text for this operation fills the group position.
  std::string line =
      UrlDownloadLine(operation, *event, times, configuration.get(), fileMd5, urlText, log.GetLastSentText(&operation));
  return log.WriteLogLine(kRecordTypeEvent, line, times.code == 1, kFilterNotAsked, event->GetEventId());
}

bool RelogUrlDownloadLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  // The re-log always uses the file record's MD5 and the event's URL, whatever the first-time
  // writer chose.
  const std::array<uint8_t, 16> fileMd5 = OperationRecordMd5(operation);
  std::string line = UrlDownloadLine(operation, *event, times, configuration.get(), fileMd5, event->GetUrl(),
                                     DecorationGroupText(operation));
  return log.ValidateAndSendLine(recordType, line, times.code == 1, event->GetEventId());
}

bool WriteDeviceControlLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  // Each writer needs the event; without one it answers false and builds nothing.
  if (event == nullptr) return false;
  const EventDateTime times = GetEventDateTime(operation, LogConfigService().get());
  std::string line = DeviceControlLine(*event, times, log.GetLastSentText(&operation));
  return log.WriteLogLine(kRecordTypeEvent, line, times.code == 1, kFilterNotAsked, event->GetEventId());
}

bool RelogDeviceControlLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const EventDateTime times = GetEventDateTime(operation, LogConfigService().get());
  std::string line = DeviceControlLine(*event, times, DecorationGroupText(operation));
  return log.ValidateAndSendLine(recordType, line, times.code == 1, event->GetEventId());
}

bool WriteSessionLoginLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const EventDateTime times = GetEventDateTime(operation, LogConfigService().get());
  std::string line = SessionLoginLine(operation, *event, times, log.GetLastSentText(&operation));
  return log.WriteLogLine(kRecordTypeEvent, line, times.code == 1, kFilterNotAsked, event->GetEventId());
}

bool RelogSessionLoginLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const EventDateTime times = GetEventDateTime(operation, LogConfigService().get());
  std::string line = SessionLoginLine(operation, *event, times, DecorationGroupText(operation));
  return log.ValidateAndSendLine(recordType, line, times.code == 1, event->GetEventId());
}

}  // namespace Vexo::Controller
