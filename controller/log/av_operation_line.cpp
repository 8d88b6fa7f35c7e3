/*
 * Builds the kind-1 anti-malware line that names the process which wrote an operation's file, and
 * hands it to the log sink. WriteAvOperationLine takes the writer path and uid from the operation
 * and gets a user token for that process. It then hashes and canonicalizes the writer's image and
 * appends every field through AvLineText in a fixed order, so a field's position in the line is
 * the order of the calls. Empty fields still take their place. The System process gets no hash and
 * a fixed path.
 */
#include "controller/log/av_operation_line.h"

#include <array>
#include <string>

#include "controller/events/event_base.h"
#include "controller/events/event_services.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/process_record_line.h"
#include "controller/log/skip_filter.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {

namespace {

// Process key that marks the System process: such an operation skips the writer check, has no MD5
// and is written with the path "0|SYSTEM" and this value as its uid.
constexpr uint64_t kAvLineSystemProcess = 4;
// Detection code written when the operation has none (0 or 0xFFFFFFFF) but its cached record state
// is 3.
constexpr uint32_t kAvLineKnownBadDetection = 0x14ED91C;
// Operation-flag bit tested for the line's last field.
constexpr uint64_t kAvLineExpiredPreFlag = 0x80000000ull;

enum AvLineTraceMessage : uint32_t {
  kAvLineTraceNoSource = 70,
};

// Accumulates the line text behind the fixed prefix "1;1;1"; each call adds ';' and then its text,
// so Field("a").Num(5) gives "1;1;1;a;5".
class AvLineText {
 public:
  AvLineText() : m_text("1;1;1") {}
  AvLineText& Field(std::string_view text) {
    m_text.push_back(';');
    m_text.append(text);
    return *this;
  }
  AvLineText& Wide(std::u16string_view text) { return Field(Utf16ToUtf8(text)); }
  // Converts to UTF-8 and then applies log-field escaping; Wide converts only.
  AvLineText& Escaped(std::u16string_view text) { return Field(EscapeLogField(Utf16ToUtf8(text))); }
  template <typename Number>
  AvLineText& Num(Number value) {
    return Field(std::to_string(value));
  }
  std::string& Text() { return m_text; }

 private:
  std::string m_text;
};

}  // namespace

void WriteAvOperationLine(COrlendaLog& log, uint32_t /*recordType*/, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return;
  const bool systemProcess = event->GetProcessKey() == kAvLineSystemProcess;
  const std::u16string sourcePath = operation.GetWriterText();
  uint64_t sourceKey = operation.GetWriterProcessUid();
  if (!systemProcess && (sourcePath.empty() || sourceKey == 0)) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kAvLineTraceNoSource,
                       "anti-malware line: no source process (path {} key {})", sourcePath, sourceKey);
    return;
  }
  if (const auto store = log.Store(); store != nullptr && store->ShouldDropLine(event->GetImagePath(), 1, 1, nullptr)) {
    return;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const uint8_t state = CachedLogRecordState(operation);

  // The source process's user: its own token, else the event's.
  Os::HANDLE opened = OpenProcessImpersonationToken(sourceKey);
  // Only a token opened here is closed at the end; the fallback tokens come from the event and are
  // left open.
  Os::HANDLE token = opened;
  if (token == nullptr) {
    // For an on-access open the event's user token is used, otherwise the target user's token,
    // falling back to the user token when that is null.
    token = event->GetOperationType() == kOperationTypeOpenOnAccessFile ? event->GetUserToken()
                                                                        : event->GetTargetUserToken();
    if (token == nullptr) token = event->GetUserToken();
  }
  // With no token at all, the operation's own user name is used instead of the token's user.
  const std::u16string user = token == nullptr
                                  ? operation.GetUserName()
                                  : GetProcessUserName(token, TheEventServices().HostServiceProvider(), sourceKey);
  std::u16string md5Text;
  std::u16string canonicalPath;
  if (systemProcess) {
    // The operation's writer is reset to the System key, and the uid written later is the same
    // key.
    operation.SetWriter(sourcePath, kAvLineSystemProcess);
    sourceKey = kAvLineSystemProcess;
    canonicalPath = u"0|SYSTEM";
  } else {
    std::array<uint8_t, 16> md5{};
    // When ComputeFileHashes returns true, the digest is zeroed, so the field holds 32 zeros
    // rather than partial output.
    if (TheOperationServices().ComputeFileHashes(sourcePath, md5.data(), nullptr, nullptr, token, false)) md5.fill(0);
    md5Text = Md5ToHexW(md5);
    CCanonizer* canonizer = TheCanonizer();
    // Without a canonizer, the raw writer path is written.
    canonicalPath =
        canonizer != nullptr ? canonizer->CanonicalizeForProcess(sourcePath, token, user, sourceKey) : sourcePath;
  }
  // Closed only after hashing and canonicalization, which both use the token.
  if (opened != nullptr) Os::CloseHandle(opened);

  OperationServices& services = TheOperationServices();
  FileRecord* own = operation.GetOwnRecord();
  // The first field's status comes from the operation's own record when it has one and prefers it,
  // else from the object record.
  FileRecord* statusRecord = own != nullptr && operation.PrefersOwnRecord() ? own : operation.GetObjectRecord();
  FileRecord* image = operation.GetProcessRecord();
  const uint32_t type = event->GetOperationType();
  const std::u16string target = GetOperationTargetText(operation, type);
  const int32_t item0A = event->GetRecordItem0A();
  uint32_t detection = GetLogDetectionCode(operation);
  // The detection is replaced only for state 3; other states keep 0 or 0xFFFFFFFF as they are.
  if ((detection == 0 || detection == 0xFFFFFFFF) && state == 3) detection = kAvLineKnownBadDetection;
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  const bool userNames = LogUserNamesEnabled(configuration.get());

  AvLineText line;
  line.Num(RecordStatusField(statusRecord)).Field(ControllerStartTimeText(configuration.get())).Field("");
  line.Wide(md5Text).Escaped(canonicalPath).Num(ResolveLogProcessUid(sourceKey));
  line.Wide(operation.GetObjectMd5Text()).Escaped(target).Field("0");
  // An item value of -1 is written as 0.
  line.Num(item0A == -1 ? 0u : static_cast<uint32_t>(item0A));
  line.Num(MergeLogFlags(image != nullptr ? services.FileRecordFlags(image) : 0, 0));
  line.Num(MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags()));
  // After the size comes the escaped first character of the target text, or an empty field when
  // the target is empty.
  line.Num(operation.GetFileSize()).Escaped(target.substr(0, target.empty() ? 0 : 1));
  line.Field("").Field("").Field("");
  // A response code of -1 leaves the field empty rather than writing "-1".
  line.Field(operation.GetResponseCode() == -1 ? std::string() : std::to_string(operation.GetResponseCode()));
  line.Num(state).Num(static_cast<int32_t>(operation.GetLogAction())).Num(operation.GetMonitoringSwitch());
  line.Field("").Field("").Num(static_cast<int32_t>(operation.GetClassification())).Num(detection).Field("");
  line.Escaped(GetLogUserName(user, configuration.get()))
      .Wide(event->GetRemoteAddress())
      .Escaped(event->GetRemoteHostName());
  line.Escaped(LogUserNameField(event->GetRemoteUser(), userNames)).Field("0");
  line.Field(times.isoTime.view()).Num(times.code).Field("").Field("").Field("0");
  line.Num(session.treeId).Num(session.sessionShortId).Num(session.threadValue);
  // The pre/post list marks a pre-operation that expired unanswered.
  line.Num((operation.GetOperationFlags() & kAvLineExpiredPreFlag) != 0 ? 1 : 0);
  // Sent as an event record. A date code of 1 sets the flag argument, and the sink's result is
  // discarded.
  log.SendLine(kRecordTypeEvent, line.Text(), times.code == 1, 0);
}

}  // namespace Vexo::Controller
