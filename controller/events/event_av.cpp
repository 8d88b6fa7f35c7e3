/*
 * Fills antivirus interception events. FillFromNotification takes the operation id from
 * "InterceptionEvent" and dispatches on it to a reader, which sets the process and thread keys,
 * the user token, the paths and the sample format. Most readers set the operation type before the
 * other values. This order matters because the base refuses target keys and command lines for
 * types outside its lists, and keeps registry targets uncanonicalized. ReadRecord parses the
 * packed event record for process-open, thread-create and unhandled operations. CreateEventAV then
 * marks image loads of the agent's own modules as excluded.
 */
#include "controller/events/event_av.h"

#include <span>

#include "controller/events/event_services.h"
#include "controller/events/event_trace.h"
#include "controller/events/notification_reads.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/config/install_directory.h"
#include "controller/util/system/ol_event_cursor.h"
#include "controller/util/system/ol_event_record.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/time/version_flag_cache.h"
#include "managers/config_manager.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_result.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// Sample format stored when the read of "SAMPLE_NOTIFICATION_FORMAT" returns
// VEXO_E_AGENT_INTERFACE.
constexpr int32_t kDefaultSampleFormat = 47;
// Window given when a new file's identity key is touched, so that a later close of the same file
// still counts as its creation.
constexpr uint32_t kNewFileWindowMilliseconds = 2000;
// "ParentProcessPID" value that ReadImageLoad treats as no parent, moving on to the next id pair.
constexpr uint32_t kNoProcess = 0xFFFFFFFF;

// Item types of the event record, as offsets from kOlEventItemTypeBase, matched in ReadRecord.
constexpr uint32_t kItemProcessId = kOlEventItemTypeBase + 0x01;
constexpr uint32_t kItemTargetProcessId = kOlEventItemTypeBase + 0x04;
constexpr uint32_t kItemTargetThreadId = kOlEventItemTypeBase + 0x05;

// Maps a "DetectionID" to the operation type that replaces the file-open type.
struct DetectionRow {
  uint32_t detectionId;
  uint32_t operationType;
};
// Script-engine detections of a file open.
constexpr DetectionRow kOpenDetections[] = {
    {17651738, kOperationTypeExploitRuby},   {17651739, kOperationTypeExploitRuby},
    {17813727, kOperationTypeExploitRuby},   {17540157, kOperationTypeExploitPython},
    {17557964, kOperationTypeExploitPython}, {18173880, kOperationTypeExploitCmd},
};

// The agent's injection modules, by generation.
constexpr const char16_t* kInjectionModulesFrom0320[] = {
    u"KVXInjComm64.dll", u"KVXInjHookMS64.dll", u"KVXInjHookPlg64.dll", u"KVXInjTools64.dll",
    u"KVXInjComm32.dll", u"KVXInjHookMS32.dll", u"KVXInjHookPlg32.dll", u"KVXInjTools32.dll",
};
// Module names of the older generation. IsOwnInjectionModule picks one of the two lists by the
// VersionFlagCache answer.
constexpr const char16_t* kInjectionModulesBefore0320[] = {
    u"KVXAEComm64.dll", u"KVXAEHookMS64.dll", u"KVXAEHookPlg64.dll", u"KVXAETools64.dll",
    u"KVXAEComm32.dll", u"KVXAEHookMS32.dll", u"KVXAEHookPlg32.dll", u"KVXAETools32.dll",
};

// Image path of a process id, looked up through the event services' host service provider.
std::u16string ImagePathOf(uint64_t processId) {
  return GetProcessImagePathByPid(TheEventServices().HostServiceProvider(), processId, 0);
}

// Widens the 4-byte token value to a handle through uintptr_t, keeping its bits without reading
// any memory.
Os::HANDLE HandleOf(uint32_t value) { return reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(value)); }

// True when `path` names one of the current generation's modules in the install directory, as
// IsInInstallDirectory decides. Without a config manager, the cache is asked with a null store.
bool IsOwnInjectionModule(const std::u16string& path) {
  CConfigMgrPLG* manager = ConfigManagerInstance();
  const bool newGeneration = VersionFlagCache::Get(manager != nullptr ? manager->Store() : nullptr);
  return newGeneration
             ? IsInInstallDirectory(path.c_str(), kInjectionModulesFrom0320, std::size(kInjectionModulesFrom0320))
             : IsInInstallDirectory(path.c_str(), kInjectionModulesBefore0320, std::size(kInjectionModulesBefore0320));
}

}  // namespace

void CEventAV::FillFromNotification(HostNotification* notification, uint32_t code) {
  if (notification == nullptr) {
    return;
  }
  // The id is replaced only when the read succeeds; otherwise the switch runs on the id the event
  // already had.
  uint32_t operationId = GetOperationId();
  if (ReadFixedExact(notification, u"InterceptionEvent", operationId)) SetOperationId(operationId);
  SetEventId(notification->GetEventId());

  switch (GetOperationId()) {
    case kOperationIdFilePreOpen: {
      SetOperationType(kOperationTypeOpenOnAccessFile);
      ReadCommon(notification);
      uint32_t detectionId = 0;
      // The detection test runs after ReadCommon, so a matching row changes only the type and not
      // the keys or paths already set.
      if (ReadFixedExact(notification, u"DetectionID", detectionId)) {
        for (const DetectionRow& row : kOpenDetections) {
          if (row.detectionId == detectionId) SetOperationType(row.operationType);
        }
      }
      break;
    }
    case kOperationIdFilePostClose: {
      ReadCommon(notification);
      // The identity key is built after ReadCommon and before any type change. Because
      // GetIdentityKey maps PeModified to PeCreated, both outcomes share the same key.
      ReadFixedExact(notification, u"InterceptedNewFile", m_newFile);
      SetOperationType(kOperationTypePeCreated);
      std::u16string key;
      GetIdentityKey(key);
      if (m_newFile == 0) {
        // A close shortly after the file was created still counts as its
        // creation.
        if (!RecentTextWindow::SeenWithin2s(key)) SetOperationType(kOperationTypePeModified);
      } else {
        // Records the key of a newly created file, so that a close within the next 2000 ms keeps
        // the PeCreated type.
        RecentTextWindow::EventWindow().CheckAndTouch(key, kNewFileWindowMilliseconds);
      }
      break;
    }
    case kOperationIdProcessCreate:
      ReadProcessCreate(notification);
      break;
    case kOperationIdProcessEnd:
      // A process end reads no further values; only the event id is kept.
      SetOperationType(kOperationTypeEndProcess);
      break;
    case kOperationIdProcessPreOpen:
    case kOperationIdProcessPostOpen:
      SetOperationType(kOperationTypeOpenProcess);
      // Keys come from the record header and items, without the target-thread item. Both paths are
      // then looked up from the process images rather than read from notification text.
      ReadRecord(notification, false);
      SetPath(ImagePathOf(GetProcessKey()));
      SetTargetPath(ImagePathOf(GetTargetProcessKey()));
      break;
    case kOperationIdProcessPreLoadImage:
      ReadImageLoad(notification);
      break;
    case kOperationIdThreadCreate:
      ReadThreadCreate(notification);
      break;
    case kOperationIdAmsi:
      SetOperationType(kOperationTypeMitreAmsi);
      ReadCommon(notification);
      break;
    default:
      // An operation without a reader keeps its current type and takes only the keys in the
      // record.
      ReadRecord(notification, false);
      EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceFieldRefused,
                           "antivirus notification {}: operation id {} has no reader", Os::Hex(code), GetOperationId());
      break;
  }
}

// The header gives the process and thread keys. The items can then override the process key (only
// when threadItems is false), the target process, or the target thread (only when threadItems is
// true). A null value returns without freeing anything.
void CEventAV::ReadRecord(HostNotification* notification, bool threadItems) {
  OlEventInterface value = AcquireOlEventInterface(notification);
  if (value.value == nullptr) {
    return;
  }
  // The span borrows the host value's bytes, so the record must be used before FreeValue releases
  // them.
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(value.value->data), value.value->size);
  if (auto record = OlEventRecordReader::Open(bytes)) {
    SetProcessKey(record->Header().processId);
    SetThreadKey(record->Header().threadId);
    record->ForEachItem([this, threadItems](const OlEventRecordItem& item) {
      uint64_t number = 0;
      if (item.type == kItemProcessId && !threadItems) {
        if (ReadItemU64(item.data, number)) SetProcessKey(number);
      } else if (item.type == kItemTargetProcessId) {
        if (ReadItemU64(item.data, number)) SetTargetProcessKey(number);
      } else if (item.type == kItemTargetThreadId && threadItems) {
        if (ReadItemU64(item.data, number)) SetTargetThreadKey(number);
      }
    });
  }
  // Freed whether or not the record could be opened.
  notification->FreeValue(value.value.get());
}

// Returns the raw value so ReadProcessCreate can hand it to the child process. A zero value is not
// set, and SetUserToken keeps only the first token it receives.
uint32_t CEventAV::ReadUserToken(HostNotification* notification) {
  uint32_t token = 0;
  if (ReadFixedExact(notification, u"UserToken", token) && token != 0) {
    SetUserToken(HandleOf(token));
  }
  return token;
}

// Three outcomes are possible. A successful read of exactly 4 bytes stores the value read. The
// status VEXO_E_AGENT_INTERFACE stores 47. Any other result stores -1.
void CEventAV::ReadSampleFormat(HostNotification* notification) {
  int32_t format = 0;
  uint32_t size = sizeof(format);
  const uint32_t status = notification->ReadFixedValue(u"SAMPLE_NOTIFICATION_FORMAT", &format, &size);
  if (static_cast<int32_t>(status) >= 0 && size == sizeof(format)) {
    SetSampleNotificationFormat(format);
  } else if (status == VEXO_E_AGENT_INTERFACE) {
    SetSampleNotificationFormat(kDefaultSampleFormat);
  } else {
    SetSampleNotificationFormat(-1);
  }
}

void CEventAV::SetParentPath(HostNotification* notification, uint64_t processId) {
  const std::u16string parentPath = ReadNonEmptyText(notification, u"ParentProcessPath");
  SetPath(!parentPath.empty() ? parentPath : ImagePathOf(processId));
}

// The interception ids take precedence over "ProcessPID" and "ProcessTID" through short-circuit
// evaluation. The token is read before the paths, because SetPath canonicalizes under
// GetUserToken, which prefers the event's own token.
void CEventAV::ReadCommon(HostNotification* notification) {
  uint32_t processId = 0;
  const bool hasProcess = ReadFixedExact(notification, u"InterceptionPID", processId) ||
                          ReadFixedExact(notification, u"ProcessPID", processId);
  if (hasProcess) SetProcessKey(processId);
  uint32_t threadId = 0;
  if (ReadFixedExact(notification, u"InterceptionTID", threadId) ||
      ReadFixedExact(notification, u"ProcessTID", threadId)) {
    SetThreadKey(threadId);
  }
  ReadUserToken(notification);
  // With a null token, this only tells the services about the process key. Nothing happens for key
  // 0 or when this event already holds process information.
  RegisterUserToken(GetProcessKey(), nullptr);
  // The image path comes from the process id; with no id it is cleared. The notification's "Path"
  // is the target.
  SetPath(hasProcess ? ImagePathOf(processId) : std::u16string());
  const std::u16string path = ReadNonEmptyText(notification, u"Path");
  if (!path.empty()) SetTargetPath(path);
  ReadSampleFormat(notification);
}

// The parent becomes the process key and the new child becomes the target process key.
void CEventAV::ReadProcessCreate(HostNotification* notification) {
  SetOperationType(kOperationTypeCreateProcess);
  uint32_t childId = 0;
  if (ReadFixedExact(notification, u"ProcessPID", childId)) {
    SetTargetProcessKey(childId);
    // A new process under a reused id: what is cached of the old one goes.
    TheEventServices().Housekeep(childId);
  }
  uint32_t parentId = 0;
  if (ReadFixedExact(notification, u"ParentProcessPID", parentId)) SetProcessKey(parentId);
  uint32_t parentThread = 0;
  if (ReadFixedExact(notification, u"ParentProcessTID", parentThread)) SetThreadKey(parentThread);
  const uint32_t token = ReadUserToken(notification);
  RegisterUserToken(GetProcessKey(), nullptr);
  // The child is given the token value read, or a null handle when none came. A childId left at 0
  // makes UpdateUserToken return false.
  UpdateUserToken(childId, HandleOf(token));
  SetParentPath(notification, parentId);
  const std::u16string path = ReadNonEmptyText(notification, u"Path");
  if (!path.empty()) SetTargetPath(path);
  ReadSampleFormat(notification);
  const std::u16string commandLine = ReadNonEmptyText(notification, u"ProcessCMDLine");
  if (!commandLine.empty()) SetCommandLine(commandLine);

  uint8_t transaction = 0;
  if (ReadFixedExact(notification, u"InterceptionTxF", transaction)) SetTransactionFlag(transaction);
  ReadFixedExact(notification, u"IntegrityLevel", m_integrityLevel);
  uint64_t authorizationId = 0;
  // Zero is never passed on, and the base keeps the first nonzero id it gets.
  if (ReadFixedExact(notification, u"AuthorizationId", authorizationId) && authorizationId != 0) {
    SetAuthorizationId(authorizationId);
  }
  int32_t sessionId = 0;
  if (ReadFixedExact(notification, u"SessionId", sessionId)) SetSessionId(sessionId);
  EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceEventSummary,
                       "process {} created: transaction {} integrity {} authorization {} session {}", childId,
                       GetTransactionFlag(), m_integrityLevel, GetAuthorizationId(), GetSessionId());
}

// The first id pair whose process id reads wins; for example, with no "ParentProcessPID" and an
// "InterceptionPID" of 1234, the process key is 1234 and the thread comes from "InterceptionTID".
// When no pair reads, processId stays 0 for SetParentPath.
void CEventAV::ReadImageLoad(HostNotification* notification) {
  SetOperationType(kOperationTypeLibraryLoaded);
  struct Pair {
    const char16_t* process;
    const char16_t* thread;
  };
  static constexpr Pair kPairs[] = {
      {u"ParentProcessPID", u"ParentProcessTID"},
      {u"InterceptionPID", u"InterceptionTID"},
      {u"ProcessPID", u"ProcessTID"},
  };
  uint32_t processId = 0;
  for (const Pair& pair : kPairs) {
    uint32_t candidate = 0;
    if (!ReadFixedExact(notification, pair.process, candidate) ||
        (pair.process == kPairs[0].process && candidate == kNoProcess)) {
      continue;
    }
    processId = candidate;
    SetProcessKey(processId);
    uint32_t threadId = 0;
    if (ReadFixedExact(notification, pair.thread, threadId)) SetThreadKey(threadId);
    break;
  }
  ReadUserToken(notification);
  RegisterUserToken(GetProcessKey(), nullptr);
  SetParentPath(notification, processId);
  const std::u16string path = ReadNonEmptyText(notification, u"Path");
  if (!path.empty()) SetTargetPath(path);
  ReadSampleFormat(notification);
}

// The type is set before the record is read, so the base checks the target process and thread
// against it. Its token is read but not registered, and the parent path is looked up from the
// record's process key.
void CEventAV::ReadThreadCreate(HostNotification* notification) {
  SetOperationType(kOperationTypeCreateRemoteThread);
  ReadRecord(notification, true);
  ReadUserToken(notification);
  SetParentPath(notification, GetProcessKey());
}

std::unique_ptr<CEventBase> CreateEventAV(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventAV>();
  event->FillFromNotification(notification, code);
  // The canonical forms are tested as the agent keeps them; the paths as
  // given are tested too, since a canonical text never starts with the
  // install folder's extended-length form.
  if (event->GetOperationType() == kOperationTypeLibraryLoaded &&
      (IsOwnInjectionModule(event->GetCanonicalTargetPath()) || IsOwnInjectionModule(event->GetTargetPath()) ||
       IsOwnHelperModule(event->GetCanonicalImagePath().c_str()) || IsOwnHelperModule(event->GetImagePath().c_str()))) {
    // The excluded event is still returned, with its flag set.
    event->SetExcluded(true);
    EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceOwnModuleExcluded,
                         "own module {} loaded by {}: excluded", event->GetTargetPath(), event->GetImagePath());
  }
  return event;
}

}  // namespace Vexo::Controller
