/*
 * Builds the antivirus-interception event from a host notification. The InterceptionEvent value
 * picks one of five reading paths: file open, file close, process creation, process open or image
 * load. Each path sets the operation type, the ids and paths it has, and the event id.
 * UserTokenStep runs after the process ids are set; it keeps a duplicate of the first nonzero user
 * token for the event's life and refreshes the process-information cache. The destructor closes
 * that duplicate. Fields 123, 124 and 128 can be read by number, and none can be written.
 */
#include "ioa/controller/event_av.h"

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/notification_values.h"
#include "ioa/controller/ol_event_value.h"
#include "platform/os/handles.h"
#include "platform/os/security.h"

namespace Vexo::IoaController {

namespace {

// The first of the 4-byte values that reads, else 0.
uint32_t FirstOf(HostNotification* notification, std::initializer_list<const char16_t*> names) {
  // A name whose value reads as 0 still wins; for example, InterceptionPID present as 0 hides
  // ProcessPID.
  for (const char16_t* name : names) {
    if (std::optional<uint32_t> value = ReadFixed<uint32_t>(notification, name)) return *value;
  }
  return 0;
}

}  // namespace

// clang-format off
struct CEventAV::ClassFields {
  static constexpr FieldRow<CEventAV> kRows[] = {
    {123, &CEventAV::m_newFile,        false},
    {124, &CEventAV::m_integrityLevel, false},
    {128, &CEventAV::m_internalName,   false},
  };
};
// clang-format on

VexoPtr<CEventBase> CEventAV::Create(const EventEnvironment& environment) {
  return VexoPtr<CEventBase>::Adopt(new CEventAV(environment));
}

CEventAV::~CEventAV() {
  // Only the duplicate taken in UserTokenStep is held and closed here, never the notification's
  // own token.
  if (m_keptToken != nullptr) {
    ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                              "event {}: kept user token closed", m_eventId);
    Os::CloseHandle(m_keptToken);
  }
}

// The kept duplicate's handle as 32 bits, 0 while none is kept.
uint32_t CEventAV::KeptUserToken() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_keptToken)); }

void CEventAV::LoadFromNotification(HostNotification* notification, uint32_t) {
  if (notification == nullptr) return;
  // Without InterceptionEvent nothing is read, and the operation id keeps its earlier value.
  if (!ReadDirect(notification, u"InterceptionEvent", m_operationId)) return;
  switch (m_operationId) {
    case kOperationIdFilePreOpen:
      m_operationType = kOperationTypeOpenOnAccessFile;
      ReadFileEvent(notification);
      break;
    case kOperationIdFilePostClose:
      m_operationType = kOperationTypePeCreated;
      ReadFileEvent(notification);
      ReadDirect(notification, u"InterceptedNewFile", m_newFile);
      m_eventId = notification->GetEventId();
      // The final type follows InterceptedNewFile: a new file is PE-created, otherwise
      // PE-modified.
      m_operationType = m_newFile ? kOperationTypePeCreated : kOperationTypePeModified;
      break;
    case kOperationIdProcessCreate:
      ReadProcessCreation(notification);
      break;
    case kOperationIdProcessPreOpen:
    case kOperationIdProcessPostOpen:
      ReadProcessOpen(notification);
      break;
    case kOperationIdProcessPreLoadImage:
      ReadImageLoad(notification);
      break;
    default:
      break;  // the operation stays OPERATION_LAST
  }
}

void CEventAV::ReadFileEvent(HostNotification* notification) {
  // Each id falls back to the process name when the interception name does not read.
  m_processId = FirstOf(notification, {u"InterceptionPID", u"ProcessPID"});
  m_threadId = FirstOf(notification, {u"InterceptionTID", u"ProcessTID"});
  // Called after the ids are read, so that the cache refresh sees this event's process id.
  UserTokenStep(notification, false);
  ReadText(notification, u"Path", m_targetPath);
  ReadDirect(notification, u"SAMPLE_NOTIFICATION_FORMAT", m_sampleNotificationFormat);
  m_eventId = notification->GetEventId();
}

void CEventAV::ReadProcessCreation(HostNotification* notification) {
  m_operationType = kOperationTypeCreateProcess;
  // Here the notification's process is the created one, and its parent is the acting process.
  m_targetProcessId = Read4(notification, u"ProcessPID");
  m_createdThreadId = Read4(notification, u"ProcessTID");
  m_processId = Read4(notification, u"ParentProcessPID");
  m_threadId = Read4(notification, u"ParentProcessTID");
  // True, so the created process's information is refreshed as well, with the token as a fallback.
  UserTokenStep(notification, true);
  ReadText(notification, u"ParentProcessPath", m_imagePath);
  ReadText(notification, u"Path", m_targetPath);
  ReadDirect(notification, u"SAMPLE_NOTIFICATION_FORMAT", m_sampleNotificationFormat);
  ReadText(notification, u"ProcessCMDLine", m_commandLine);
  ReadDirect(notification, u"InterceptionTxF", m_transaction);
  ReadDirect(notification, u"IntegrityLevel", m_integrityLevel);
  ReadDirect(notification, u"AuthorizationId", m_authorizationId);
  ReadDirect(notification, u"SessionId", m_sessionId);
  ReadText(notification, u"PEInternalName", m_internalName);
  m_eventId = notification->GetEventId();
}

void CEventAV::ReadProcessOpen(HostNotification* notification) {
  m_operationType = kOperationTypeOpenProcess;
  {
    // The value is scoped so that it is destroyed before the remaining reads.
    OlEventValue value(notification);
    // Without a readable record the ids stay as they were.
    if (const std::optional<Controller::OlEventRecordReader>& record = value.Record()) {
      m_processId = record->Header().processId;
      m_threadId = record->Header().threadId;
    }
  }
  ReadText(notification, u"Path", m_targetPath);
  m_eventId = notification->GetEventId();
}

void CEventAV::ReadImageLoad(HostNotification* notification) {
  m_operationType = kOperationTypeLibraryLoaded;
  // The parent names come first; when none of them reads, the interception names and then the
  // process names are tried.
  m_processId = FirstOf(notification, {u"ParentProcessPID", u"InterceptionPID", u"ProcessPID"});
  m_threadId = FirstOf(notification, {u"ParentProcessTID", u"InterceptionTID", u"ProcessTID"});
  ReadText(notification, u"ParentProcessPath", m_imagePath);
  ReadText(notification, u"Path", m_targetPath);
  UserTokenStep(notification, false);
  ReadDirect(notification, u"SAMPLE_NOTIFICATION_FORMAT", m_sampleNotificationFormat);
  m_eventId = notification->GetEventId();
}

uint32_t CEventAV::UserTokenStep(HostNotification* notification, bool createdProcess) {
  const std::optional<uint32_t> read = ReadFixed<uint32_t>(notification, u"UserToken");
  const uint32_t token = read.value_or(0);
  // Only the first nonzero token read is kept; a later token, or a failed duplication, leaves the
  // kept token as it is.
  if (read && m_keptToken == nullptr && token != 0) {
    Os::HANDLE duplicate = nullptr;
    // The duplicate is an impersonation token, so it can be used to act as the event's user.
    if (Os::DuplicateTokenEx(reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(token)), 0, nullptr,
                             Os::SecurityImpersonation, Os::TokenImpersonation, &duplicate) &&
        duplicate != nullptr) {
      m_keptToken = duplicate;
      ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                                "event {}: user token kept as {}", notification->GetEventId(), KeptUserToken());
    }
  }
  IProcessInfoSource* cache = Environment().processInfo;
  // Without a cache the raw token is still answered.
  if (cache == nullptr) return token;
  // The acting process is refreshed without a token.
  if (m_processId != 0) cache->UpdateProcessInfo(m_processId, 0);
  // The target is refreshed without a token first; only when that fails and a token was read is it
  // retried with the token.
  if (createdProcess && m_targetProcessId != 0 && !cache->UpdateProcessInfo(m_targetProcessId, 0) && token != 0) {
    cache->UpdateProcessInfo(m_targetProcessId, token);
  }
  // The answer is the token as read, 0 when absent, and not the kept duplicate.
  return token;
}

uint32_t CEventAV::GetClassValue(uint32_t code, IVexoSerializable* value) {
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

// No AV field can be written.
uint32_t CEventAV::SetClassValue(uint32_t, IVexoSerializable*) { return VEXO_E_NOT_CACHED; }

}  // namespace Vexo::IoaController
