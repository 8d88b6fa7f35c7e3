/*
 * Implements the shared event state: paths with their canonical forms, process and thread keys,
 * and a user token and user name resolved on demand through the event services. The command line,
 * target process and target thread setters accept a value only when the operation type is in a
 * fixed list, so the type must be set first. SetTargetPath likewise depends on the type for
 * registry targets. Process information acquired lazily is released, and a duplicated token
 * closed, in the destructor. Serialize, ReadBaseStreamFields and ApplyBaseStreamFields handle the
 * same fields in the same order, and Deserialize leaves the event unchanged when a read fails.
 */
#include "controller/events/event_base.h"

#include <algorithm>
#include <cstdio>

#include "controller/events/event_registries.h"
#include "controller/events/event_trace.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/address_bytes_text.h"
#include "controller/util/text/text_compare.h"
#include "hostapi/notification.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

// Operation types whose events carry each optional field.
constexpr uint32_t kCommandLineTypes[] = {0, 26, 46, 47, 48, 50, 51, 54, 55, 56, 72, 82};
// Each list is searched linearly by TypeIn, so the order of its entries does not matter.
constexpr uint32_t kTargetProcessTypes[] = {0, 17, 43, 45, 46, 54, 61, 76, 82, 85};
constexpr uint32_t kTargetThreadTypes[] = {17, 43};
constexpr uint32_t kRegistryTargetTypes[] = {11, 12, 13, 14, 25, 33, 68, 69, 205};

template <size_t N>
bool TypeIn(const uint32_t (&types)[N], uint32_t type) {
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

void TraceRefused(const char* field, uint32_t operationType) {
  EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceFieldRefused,
                       "{} not taken for operation type {}", field, operationType);
}

// An empty name or kUnknownAccount counts as not known, so GetUserName keeps trying its sources.
bool IsKnownUser(std::u16string_view user) { return !user.empty() && user != kUnknownAccount; }

// The two remote-writer lookups return false at once for an all-zero md5, without consulting the
// history.
bool IsAllZero(std::span<const uint8_t, 16> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// Built once, on the first call; it is static because GetUserName returns it by reference.
const std::u16string& SystemAccountText() {
  static const std::u16string text(kSystemAccount);
  return text;
}

}  // namespace

// Shared empty text that getters can return by reference.
const std::u16string& EmptyEventText() {
  static const std::u16string empty;
  return empty;
}

// Sixteen zero bytes shared by getters that return a pointer to a block.
const uint8_t* ZeroEventBlock16() {
  static const uint8_t zeros[16] = {};
  return zeros;
}

// The base has no closed connection of its own and returns one shared default record.
const ClosedConnectionRecord* CEventBase::GetClosedConnection() const {
  static const ClosedConnectionRecord empty;
  return &empty;
}

// Releases the process information that the token and user-name lookups acquired. It closes only
// the token that SetUserToken duplicated.
CEventBase::~CEventBase() {
  EventServices& services = TheEventServices();
  if (m_processInfo != nullptr) {
    services.ReleaseProcessInfo(m_processInfo);
  }
  if (m_targetProcessInfo != nullptr) {
    services.ReleaseProcessInfo(m_targetProcessInfo);
  }
  if (m_userToken != nullptr) {
    EventTrace().Message(kTraceFlagEventUsers, Os::kTraceLevelVerbose, kTraceUserTokenClosed,
                         "event user token {} closed", m_userToken);
    Os::CloseHandle(m_userToken);
  }
}

// The base reads nothing; each event type overrides this.
void CEventBase::FillFromNotification(HostNotification* /*notification*/, uint32_t /*code*/) {}

// Returns empty when there is no canonizer. Canonicalization uses the event's user token, which
// may acquire process information for the process key, so the key and token should be set before
// any path.
std::u16string CEventBase::CanonicalFor(std::u16string_view path) {
  CCanonizer* canonizer = TheCanonizer();
  if (canonizer == nullptr) {
    return {};
  }
  return canonizer->Canonicalize(path, GetUserToken());
}

void CEventBase::SetPath(std::u16string_view path) {
  m_imagePath = path;
  m_canonicalImagePath = CanonicalFor(path);
}

// For a registry-target type, the text is kept as its own canonical form; which branch runs
// depends on the operation type at the time of the call.
void CEventBase::SetTargetPath(std::u16string_view path) {
  m_targetPath = path;
  if (HasRegistryTarget()) {
    m_canonicalTargetPath = path;
  } else {
    m_canonicalTargetPath = CanonicalFor(path);
  }
}

void CEventBase::SetSecondaryPath(std::u16string_view path) {
  m_secondaryPath = path;
  m_canonicalSecondaryPath = CanonicalFor(path);
}

void CEventBase::SetCommandLine(std::u16string_view commandLine) {
  if (!TypeIn(kCommandLineTypes, m_operationType)) {
    TraceRefused("command line", m_operationType);
    return;
  }
  m_commandLine = commandLine;
  // Trailing spaces are trimmed after the type check, so a refused line leaves the old value
  // intact.
  TrimTrailingSpacesW(m_commandLine);
}

void CEventBase::SetTargetProcessKey(uint64_t key) {
  if (!TypeIn(kTargetProcessTypes, m_operationType)) {
    TraceRefused("target process", m_operationType);
    return;
  }
  m_targetProcessKey = key;
}

void CEventBase::SetTargetThreadKey(uint64_t key) {
  if (!TypeIn(kTargetThreadTypes, m_operationType)) {
    TraceRefused("target thread", m_operationType);
    return;
  }
  m_targetThreadKey = key;
}

// Only the first nonzero id is kept; later ids are ignored.
void CEventBase::SetAuthorizationId(uint64_t id) {
  if (m_authorizationId == 0) {
    m_authorizationId = id;
  }
}

// Keeps only the first non-null token, and keeps its own duplicate so the event owns what the
// destructor closes. If duplication fails, the member stays null and a later call can try again.
// The trace records either result.
void CEventBase::SetUserToken(Os::HANDLE token) {
  if (m_userToken != nullptr || token == nullptr) {
    return;
  }
  Os::HANDLE duplicate = nullptr;
  if (DuplicateUserToken(token, duplicate)) {
    m_userToken = duplicate;
  }
  EventTrace().Message(kTraceFlagEventUsers, Os::kTraceLevelVerbose, kTraceUserTokenKept, "event user token {}",
                       m_userToken);
}

// Prefers the event's own token, then the token in the process information. The process
// information is acquired once and held until destruction; a failed acquisition is retried on the
// next call. Key 0 yields null.
Os::HANDLE CEventBase::GetUserToken() {
  if (m_userToken != nullptr) {
    return m_userToken;
  }
  if (m_processKey == 0) {
    return nullptr;
  }
  if (m_processInfo == nullptr) {
    m_processInfo = TheEventServices().AcquireProcessInfo(m_processKey);
  }
  return m_processInfo != nullptr ? m_processInfo->token : nullptr;
}

// Mirrors GetUserToken for the target process, but without an event-held token.
Os::HANDLE CEventBase::GetTargetUserToken() {
  if (m_targetProcessKey == 0) {
    return nullptr;
  }
  if (m_targetProcessInfo == nullptr) {
    m_targetProcessInfo = TheEventServices().AcquireProcessInfo(m_targetProcessKey);
  }
  return m_targetProcessInfo != nullptr ? m_targetProcessInfo->token : nullptr;
}

// Returns false, with the services left untouched, for key 0 or when this event has already
// acquired its process information.
bool CEventBase::UpdateUserToken(uint64_t processKey, Os::HANDLE token) {
  if (m_processInfo != nullptr || processKey == 0) {
    return false;
  }
  return TheEventServices().UpdateProcessInfo(processKey, token);
}

// The result of the update is deliberately not used.
void CEventBase::RegisterUserToken(uint64_t processKey, Os::HANDLE token) { UpdateUserToken(processKey, token); }

// Reports only what is already known and triggers no lookup.
bool CEventBase::IsUserNameSettled() const { return m_processKey == kSystemProcessId || IsKnownUser(m_userName); }

// The name is tried from four sources in order: process history, the event token, the process
// information's text, and the process information's token. Process key 0 returns whatever is
// stored. When every source fails, kUnknownAccount is stored, and because that is not a known
// name, the next call runs the whole chain again.
const std::u16string& CEventBase::GetUserName() {
  if (m_processKey == kSystemProcessId) {
    return SystemAccountText();
  }
  if (IsKnownUser(m_userName) || m_processKey == 0) {
    return m_userName;
  }
  EventServices& services = TheEventServices();
  // Traces every candidate and stores it only when it is a known name.
  auto take = [this](std::u16string user, const char* source) {
    EventTrace().Message(kTraceFlagEventUsers, Os::kTraceLevelVerbose, kTraceUserNameSource,
                         "user of process {} from {}: {}", m_processKey, source, user);
    if (!IsKnownUser(user)) {
      return false;
    }
    m_userName = std::move(user);
    return true;
  };
  if (take(GetProcessUserName(nullptr, services.HostServiceProvider(), m_processKey), "process history")) {
    return m_userName;
  }
  if (m_userToken != nullptr && take(GetTokenUserName(m_userToken, m_processKey), "event token")) {
    return m_userName;
  }
  if (m_processInfo == nullptr) {
    m_processInfo = services.AcquireProcessInfo(m_processKey);
  }
  if (m_processInfo != nullptr) {
    const char16_t* text = m_processInfo->userText;
    // The fixed buffer may lack a NUL, so its length is bounded by kProcessUserTextUnits.
    const size_t length = std::find(text, text + kProcessUserTextUnits, u'\0') - text;
    if (take(std::u16string(text, length), "process information")) {
      return m_userName;
    }
    if (take(GetProcessUserName(m_processInfo->token, services.HostServiceProvider(), m_processKey),
             "process information token")) {
      return m_userName;
    }
  }
  m_userName = kUnknownAccount;
  return m_userName;
}

bool CEventBase::HasRegistryTarget() const { return TypeIn(kRegistryTargetTypes, m_operationType); }

// Formats with "%f", which gives six decimals, so 5 becomes "5.000000". The clamp keeps a
// truncated result inside the buffer.
std::u16string FormatDouble(double value) {
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, "%f", value);
  if (length <= 0) {
    return {};
  }
  const size_t count = std::min(static_cast<size_t>(length), sizeof buffer - 1);
  return std::u16string(buffer, buffer + count);
}

void CEventBase::GetIdentityKey(std::u16string& key) const {
  // PeModified and PeCreated share a key. Type 5 with canonical image "c:\a.exe" and target
  // "c:\b.dll" gives "5.000000C:\A.EXEC:\B.DLL".
  const uint32_t type = m_operationType == kOperationTypePeModified ? kOperationTypePeCreated : m_operationType;
  key = FormatDouble(static_cast<double>(type));
  key += m_canonicalImagePath;
  key += m_canonicalTargetPath;
  key = ToUpperW(key);
}

// Gives a cached answer from the record's flags only when this event has resolved before, a record
// is given and `force` is false. Otherwise it walks the related history entries. A remote entry
// sets the remote-writer bit and copies the address (at most 16 bytes), host and user. An entry
// with firstFlag also counts. The walk stops at the first entry that makes the result true.
bool CEventBase::ResolveRemoteWriter(std::span<const uint8_t, 16> md5, FileRecord* record, bool force) {
  EventServices& services = TheEventServices();
  if (m_remoteWriterResolved != 0 && record != nullptr && !force) {
    return (services.FileRecordFlags(record) & kRecordFlagRemoteWriter) != 0;
  }
  if (IsAllZero(md5)) {
    return false;
  }
  std::vector<AgentProcessEntry> related;
  services.HistoryCollectRelated(md5, related);
  bool result = false;
  for (const AgentProcessEntry& entry : related) {
    if (entry.remoteFlag != 0) {
      result = true;
      if (record != nullptr) {
        services.SetFileRecordFlagBits(record, kRecordFlagRemoteWriter);
      }
      m_remoteAddress = FormatAddressBytes(entry.address.data(), std::min<uint32_t>(entry.addressLength, 16));
      m_remoteHostName = entry.peerHost;
      m_remoteUser = entry.peerUser;
    }
    if (entry.firstFlag != 0) {
      result = true;
    }
    // Overwritten for each entry visited, so it ends up holding the text of the stopping entry or
    // of the last entry.
    m_relatedText = entry.thirdText;
    if (result) {
      if (services.ProcessRecordStoreExists()) {
        services.SetProcessRecordFlags(md5, kRecordFlagWriterKnown);
      }
      if (record != nullptr) {
        services.SetFileRecordFlagBits(record, kRecordFlagWriterKnown);
      }
      break;
    }
  }
  // Marked as resolved even when no writer was found; the all-zero return above does not mark it.
  m_remoteWriterResolved = 1;
  return result;
}

// Works like ResolveRemoteWriter, but the first qualifying entry sets writer-known, plus
// remote-writer when that entry is remote, on the path record. It copies no address, host or user.
bool CEventBase::ResolveRemoteWriterForRecord(std::span<const uint8_t, 16> md5, std::u16string_view path,
                                              PathRecord* record, bool force) {
  EventServices& services = TheEventServices();
  if (m_pathRecordRemoteWriterResolved != 0 && record != nullptr && !force) {
    return (services.PathRecordFlags(record) & kRecordFlagRemoteWriter) != 0;
  }
  if (IsAllZero(md5)) {
    return false;
  }
  std::vector<AgentProcessEntry> related;
  services.HistoryCollectRelated(md5, related);
  // Set before the walk, so a lookup that finds nothing is also remembered.
  m_pathRecordRemoteWriterResolved = 1;
  for (const AgentProcessEntry& entry : related) {
    if (entry.remoteFlag == 0 && entry.firstFlag == 0) {
      continue;
    }
    if (services.ProcessRecordStoreExists()) {
      services.SetProcessRecordFlags(md5, kRecordFlagWriterKnown);
    }
    if (record != nullptr) {
      const uint64_t bits = kRecordFlagWriterKnown | (entry.remoteFlag != 0 ? kRecordFlagRemoteWriter : 0);
      services.SetPathRecordFlags(record, bits);
    }
    EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceRemoteWriterFound,
                         "writer of {} known (remote {})", path, entry.remoteFlag);
    return true;
  }
  return false;
}

// Returns early when verbose event tracing is off, which skips all formatting. Each path is shown
// in its canonical form when that is not empty.
void CEventBase::TraceSummary(uint32_t code) const {
  const Os::TraceProvider& trace = EventTrace();
  if (!trace.IsEnabled(kTraceFlagEvents, Os::kTraceLevelVerbose)) {
    return;
  }
  auto shown = [](const std::u16string& canonical, const std::u16string& raw) -> const std::u16string& {
    return canonical.empty() ? raw : canonical;
  };
  trace.Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventSummary,
                "{} {} {} {}{} target {} image {} secondary {}", GetNotificationName(code),
                GetOperationIdName(m_operationId), GetOperationTypeName(static_cast<int32_t>(m_operationType)),
                m_excluded != 0 ? "(!EXCLUDED!) " : " ", m_eventId, shown(m_canonicalTargetPath, m_targetPath),
                shown(m_canonicalImagePath, m_imagePath), shown(m_canonicalSecondaryPath, m_secondaryPath));
}

// The field order must match ReadBaseStreamFields exactly. The base does not write the user token,
// user name, authorization id or remote user.
void CEventBase::Serialize(EventWriteStream& stream) const {
  stream.PutText(m_imagePath);
  stream.PutText(m_canonicalImagePath);
  stream.PutU64(m_processKey);
  stream.PutU64(m_threadKey);
  stream.PutU8(m_transactionFlag);
  stream.PutText(m_commandLine);
  stream.PutI32(m_sampleNotificationFormat);
  stream.PutText(m_remoteAddress);
  stream.PutU32(m_operationId);
  stream.PutU32(m_operationType);
  stream.PutText(m_secondaryPath);
  stream.PutText(m_canonicalSecondaryPath);
  stream.PutText(m_targetPath);
  stream.PutText(m_canonicalTargetPath);
  stream.PutU64(m_targetProcessKey);
  stream.PutU64(m_targetThreadKey);
  stream.PutU8(m_excluded);
  stream.PutText(m_remoteHostName);
  stream.PutText(m_relatedText);
  stream.PutU8(m_remoteWriterResolved);
  stream.PutU8(m_pathRecordRemoteWriterResolved);
}

// Seeds the struct with the current values; a successful read then overwrites every field.
CEventBase::BaseStreamFields CEventBase::CurrentBaseStreamFields() const {
  BaseStreamFields fields;
  fields.imagePath = m_imagePath;
  fields.canonicalImagePath = m_canonicalImagePath;
  fields.processKey = m_processKey;
  fields.threadKey = m_threadKey;
  fields.transactionFlag = m_transactionFlag;
  fields.commandLine = m_commandLine;
  fields.sampleNotificationFormat = m_sampleNotificationFormat;
  fields.remoteAddress = m_remoteAddress;
  fields.operationId = m_operationId;
  fields.operationType = m_operationType;
  fields.secondaryPath = m_secondaryPath;
  fields.canonicalSecondaryPath = m_canonicalSecondaryPath;
  fields.targetPath = m_targetPath;
  fields.canonicalTargetPath = m_canonicalTargetPath;
  fields.targetProcessKey = m_targetProcessKey;
  fields.targetThreadKey = m_targetThreadKey;
  fields.excluded = m_excluded;
  fields.remoteHostName = m_remoteHostName;
  fields.relatedText = m_relatedText;
  fields.remoteWriterResolved = m_remoteWriterResolved;
  fields.pathRecordRemoteWriterResolved = m_pathRecordRemoteWriterResolved;
  return fields;
}

bool CEventBase::ReadBaseStreamFields(EventReadStream& stream, BaseStreamFields& f) {
  // Each read fails once the stream has failed, so the chain stops at the
  // first malformed field without reading past the end.
  return ReadWideString(stream, f.imagePath) && ReadWideString(stream, f.canonicalImagePath) &&
         stream.GetU64(f.processKey) && stream.GetU64(f.threadKey) && stream.GetU8(f.transactionFlag) &&
         ReadWideString(stream, f.commandLine) && stream.GetI32(f.sampleNotificationFormat) &&
         ReadWideString(stream, f.remoteAddress) && stream.GetU32(f.operationId) && stream.GetU32(f.operationType) &&
         ReadWideString(stream, f.secondaryPath) && ReadWideString(stream, f.canonicalSecondaryPath) &&
         ReadWideString(stream, f.targetPath) && ReadWideString(stream, f.canonicalTargetPath) &&
         stream.GetU64(f.targetProcessKey) && stream.GetU64(f.targetThreadKey) && stream.GetU8(f.excluded) &&
         ReadWideString(stream, f.remoteHostName) && ReadWideString(stream, f.relatedText) &&
         stream.GetU8(f.remoteWriterResolved) && stream.GetU8(f.pathRecordRemoteWriterResolved);
}

void CEventBase::ApplyBaseStreamFields(BaseStreamFields&& f) {
  m_imagePath = std::move(f.imagePath);
  m_canonicalImagePath = std::move(f.canonicalImagePath);
  m_processKey = f.processKey;
  m_threadKey = f.threadKey;
  m_transactionFlag = f.transactionFlag;
  m_commandLine = std::move(f.commandLine);
  m_sampleNotificationFormat = f.sampleNotificationFormat;
  m_remoteAddress = std::move(f.remoteAddress);
  m_operationId = f.operationId;
  m_operationType = f.operationType;
  m_secondaryPath = std::move(f.secondaryPath);
  m_canonicalSecondaryPath = std::move(f.canonicalSecondaryPath);
  m_targetPath = std::move(f.targetPath);
  m_canonicalTargetPath = std::move(f.canonicalTargetPath);
  m_targetProcessKey = f.targetProcessKey;
  m_targetThreadKey = f.targetThreadKey;
  m_excluded = f.excluded;
  m_remoteHostName = std::move(f.remoteHostName);
  m_relatedText = std::move(f.relatedText);
  m_remoteWriterResolved = f.remoteWriterResolved;
  m_pathRecordRemoteWriterResolved = f.pathRecordRemoteWriterResolved;
}

// Reads into a copy and applies it only when the whole chain succeeded, so a short or malformed
// stream changes nothing.
bool CEventBase::Deserialize(EventReadStream& stream) {
  BaseStreamFields fields = CurrentBaseStreamFields();
  if (!ReadBaseStreamFields(stream, fields)) {
    return false;
  }
  ApplyBaseStreamFields(std::move(fields));
  return true;
}

// A failing GetValue returns its status with nothing freed. A text value with data is copied up to
// its first NUL. A text value with null data leaves `text` untouched but keeps the status. Any
// other type leaves `text` untouched and reports failure. The value is freed in every case past
// the first check.
uint32_t ReadNotificationText(HostNotification* notification, const char16_t* name, std::u16string& text) {
  HostValueField value{kHostValueUnset, 0, nullptr};
  const uint32_t status = notification->GetValue(name, &value);
  if (static_cast<int32_t>(status) < 0) {
    return status;
  }
  uint32_t result = status;
  if (value.type == kHostValueText && value.data != nullptr) {
    // The size counts units with the NUL; a text without its NUL ends at
    // the value's end.
    const auto* units = static_cast<const char16_t*>(value.data);
    const size_t length = std::find(units, units + value.size, u'\0') - units;
    text.assign(units, length);
  } else if (value.type != kHostValueText) {
    // The sign bit is set, so a caller that tests static_cast<int32_t>(status) < 0 sees a failure.
    result = 0x80000000;
  }
  notification->FreeValue(&value);
  return result;
}

}  // namespace Vexo::Controller
