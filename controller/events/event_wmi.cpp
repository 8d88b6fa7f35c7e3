/*
 * Fills a WMI or security-audit event from any one of twelve host notification codes.
 * FillFromNotification switches on the code to one Fill routine per code, except password-reset
 * attempts, which reuse FillAccountTarget. Each routine sets the operation type and reads its own
 * fields. Small Read helpers handle the field groups that several codes share: timestamp, account
 * and logon id, remote host and user, logon client, logon kind, acting process and thread. Process
 * image paths are resolved through the host provider of the installed event services.
 */
#include "controller/events/event_wmi.h"

#include "controller/events/event_services.h"
#include "controller/events/notification_reads.h"
#include "controller/util/files/account_names.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/time/time_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// These codes are the ones FillFromNotification dispatches on. Any other code fills only the event
// id.
constexpr uint32_t kCodeEventsSensor = 0x0020002A;
constexpr uint32_t kCodeWmiProcessCreation = 0x0020002C;
constexpr uint32_t kCodeUserCreation = 0x0020002F;
constexpr uint32_t kCodeGroupModification = 0x00200030;
constexpr uint32_t kCodePasswordResetAttempt = 0x0020003C;
constexpr uint32_t kCodeServiceInstallation = 0x0020003D;
constexpr uint32_t kCodeAccountChanged = 0x0020003E;
constexpr uint32_t kCodeWmiMonitor = 0x00200051;
constexpr uint32_t kCodeLogonAttempt = 0x00200053;
constexpr uint32_t kCodeScheduledTasks = 0x00200056;
constexpr uint32_t kCodeSpecialPrivileges = 0x00200057;
constexpr uint32_t kCodeFilterOperation = 0x0020005C;

// Sample-notification format of a WMI process creation.
constexpr int32_t kWmiProcessCreationFormat = 47;
constexpr char16_t kUnknown[] = u"<unknown>";

// Only an empty text is replaced. Any text with content is kept as is.
void UnknownWhenEmpty(std::u16string& text) {
  if (text.empty()) text = kUnknown;
}

// The provider is null before services are installed. The third argument is always 0 here.
std::u16string ImagePathOf(uint64_t processId) {
  return GetProcessImagePathByPid(TheEventServices().HostServiceProvider(), processId, 0);
}

// The current time in whole seconds, as a file time.
uint64_t NowAsFileTime() {
  // The file time is cut down to whole seconds, moved to the Unix epoch and converted back. A
  // clock at or before 1970 yields the file time of Unix time 0.
  const uint64_t fileTime = Os::CurrentClock().SystemFileTime();
  const uint64_t seconds = fileTime / Os::kFileTimeUnitsPerSecond;
  return UnixTimeToFileTime(seconds > Os::kSecondsFrom1601To1970 ? seconds - Os::kSecondsFrom1601To1970 : 0);
}

}  // namespace

void CEventWMI::FillFromNotification(HostNotification* notification, uint32_t code) {
  if (notification == nullptr) {
    return;
  }
  // The event id is set before dispatch, so even an unknown code carries it. Several routines set
  // it again, with the same value.
  SetEventId(notification->GetEventId());
  switch (code) {
    case kCodeEventsSensor:
      FillEventsSensor(notification);
      break;
    case kCodeWmiProcessCreation:
      FillWmiProcessCreation(notification);
      break;
    case kCodeUserCreation:
      FillAccountCreation(notification);
      break;
    case kCodeGroupModification:
      FillGroupModification(notification);
      break;
    // The password-reset attempt has no routine of its own: it reads only the account, logon id
    // and target fields.
    case kCodePasswordResetAttempt:
      SetOperationType(kOperationTypeWmiUserPasswordResetAttempt);
      FillAccountTarget(notification);
      break;
    case kCodeServiceInstallation:
      FillServiceInstallation(notification);
      break;
    case kCodeAccountChanged:
      FillAccountChanged(notification);
      break;
    case kCodeWmiMonitor:
      FillWmiMonitor(notification);
      break;
    case kCodeLogonAttempt:
      FillLogonAttempt(notification);
      break;
    case kCodeScheduledTasks:
      FillScheduledTasks(notification);
      break;
    case kCodeSpecialPrivileges:
      FillSpecialPrivileges(notification);
      break;
    case kCodeFilterOperation:
      FillFilterOperation(notification);
      break;
    // Unknown codes leave the operation type unset.
    default:
      break;
  }
}

void CEventWMI::ReadWmiTimestamp(HostNotification* notification) {
  uint64_t timestamp = 0;
  if (ReadFixedExact(notification, u"Timestamp", timestamp)) {
    // A Timestamp of 0 is replaced by the current time in whole seconds. A missing Timestamp
    // leaves m_wmiTimestamp as it was.
    m_wmiTimestamp = timestamp != 0 ? timestamp : NowAsFileTime();
  }
}

void CEventWMI::ReadAccountAndLogonId(HostNotification* notification) {
  // Name and Domain get "<unknown>" when empty. The SID does not.
  ReadNotificationText(notification, u"SID", m_accountSid);
  ReadNotificationText(notification, u"Name", m_accountName);
  UnknownWhenEmpty(m_accountName);
  ReadNotificationText(notification, u"Domain", m_accountDomain);
  UnknownWhenEmpty(m_accountDomain);
  // The host gives the logon id's low half only.
  uint32_t logonId = 0;
  ReadFixedExact(notification, u"LogonId", logonId);
  // The value is widened to 64 bits, so the high half is always 0.
  m_logonId = logonId;
}

void CEventWMI::ReadEventIdAndTime(HostNotification* notification) {
  SetEventId(notification->GetEventId());
  ReadWmiTimestamp(notification);
}

void CEventWMI::ReadRemoteHostAndUser(HostNotification* notification) {
  // Each text is seeded with the base's current value, and the setter receives that old value
  // unless the read replaces it.
  std::u16string text = GetRemoteHostName();
  ReadNotificationText(notification, u"ClientMachine", text);
  SetRemoteHostName(text);
  text = GetRemoteUser();
  ReadNotificationText(notification, u"User", text);
  SetRemoteUser(text);
}

void CEventWMI::ReadLogonClient(HostNotification* notification) {
  std::u16string host = GetRemoteHostName();
  ReadNotificationText(notification, u"LogonClientMachine", host);
  SetRemoteHostName(host);
  ReadNotificationText(notification, u"LogonClientMachineIP", m_clientMachineIp);
}

void CEventWMI::ReadLogonKind(HostNotification* notification) {
  ReadFixedExact(notification, u"Type", m_logonType);
  ReadNotificationText(notification, u"AuthType", m_authType);
  ReadFixedExact(notification, u"IsLocal", m_logonLocal);
  ReadNotificationText(notification, u"LogonPort", m_logonPort);
}

// When the field is missing, the method returns false and changes neither the process key nor the
// path. Otherwise it sets the key and resolves the image path from the same id.
bool CEventWMI::ReadActingProcess(HostNotification* notification, const char16_t* name) {
  uint32_t processId = 0;
  if (!ReadFixedExact(notification, name, processId)) {
    return false;
  }
  SetProcessKey(processId);
  SetPath(ImagePathOf(processId));
  return true;
}

void CEventWMI::ReadThread(HostNotification* notification) {
  uint32_t threadId = 0;
  if (ReadFixedExact(notification, u"TID", threadId)) SetThreadKey(threadId);
}

// Shared by the password-reset and account-changed codes. Both get the event id, timestamp, the
// acting account and the target account, with placeholders for empty names and domains.
void CEventWMI::FillAccountTarget(HostNotification* notification) {
  ReadEventIdAndTime(notification);
  ReadAccountAndLogonId(notification);
  ReadNotificationText(notification, u"TargetSID", m_targetSid);
  ReadNotificationText(notification, u"TargetName", m_targetAccountName);
  UnknownWhenEmpty(m_targetAccountName);
  ReadNotificationText(notification, u"TargetDomain", m_targetDomain);
  UnknownWhenEmpty(m_targetDomain);
}

void CEventWMI::FillEventsSensor(HostNotification* notification) {
  int32_t eventId = -1;
  // Without an EventId field the routine ends, and the operation type stays unset.
  if (!ReadFixedExact(notification, u"EventId", eventId)) {
    return;
  }
  switch (eventId) {
    case 4:
      SetOperationType(kOperationTypeWmiStandardPersistenceSubscription);
      ReadNotificationText(notification, u"ConsumerName", m_wmiConsumerName);
      ReadNotificationText(notification, u"Query", m_wmiQuery);
      ReadNotificationText(notification, u"FilterName", m_wmiFilterName);
      break;
    case 9:
      SetOperationType(kOperationTypeWmiCommandLineEvent);
      break;
    case 10:
      SetOperationType(kOperationTypeWmiActiveScriptEvent);
      ReadNotificationText(notification, u"FileName", m_wmiFileName);
      break;
    // Here -1 is a value the host actually sent, since a failed read has already returned above.
    // It is handled like a missing id.
    case -1:
      return;
    default:
      break;  // an unknown sensor event keeps its type; the rest is read
  }
  // Known and unknown sensor ids alike reach these common fields.
  ReadEventIdAndTime(notification);
  ReadNotificationText(notification, u"Name", m_wmiName);
  ReadRemoteHostAndUser(notification);
  ReadFixedExact(notification, u"IsLocal", m_wmiLocal);
  const std::u16string commandLine = ReadNonEmptyText(notification, u"CommandLine");
  if (!commandLine.empty()) SetCommandLine(commandLine);
}

void CEventWMI::FillWmiProcessCreation(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiCreateProcess);
  ReadEventIdAndTime(notification);
  const std::u16string commandLine = ReadNonEmptyText(notification, u"CommandLine");
  if (!commandLine.empty()) SetCommandLine(commandLine);
  ReadNotificationText(notification, u"Namespace", m_wmiNamespace);

  uint32_t processId = 0;
  if (ReadFixedExact(notification, u"ProcessId", processId)) SetTargetProcessKey(processId);
  const std::u16string fullPath = ReadNonEmptyText(notification, u"FullPath");
  if (!fullPath.empty()) SetTargetPath(fullPath);

  // The parent becomes the acting process first. For a local call, a readable ClientProcessId then
  // replaces both its key and its path.
  ReadActingProcess(notification, u"ParentProcessId");
  ReadRemoteHostAndUser(notification);

  ReadFixedExact(notification, u"IsLocal", m_wmiLocal);
  if (m_wmiLocal != 0) {
    // A local client, not the provider host, is the acting process.
    ReadActingProcess(notification, u"ClientProcessId");
  }
  ReadThread(notification);
  // Stamps the sample-notification format used for WMI process creations.
  SetSampleNotificationFormat(kWmiProcessCreationFormat);
}

void CEventWMI::FillAccountCreation(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiUserCreations);
  uint8_t operation = 0;
  ReadFixedExact(notification, u"OperationType", operation);
  // Any non-zero operation byte becomes 1. For example, 5 gives 1.
  m_accountOperationType = operation != 0 ? 1 : 0;
  // This Timestamp is read raw into the account timestamp. ReadWmiTimestamp is not used, so a 0
  // stays 0 and m_wmiTimestamp is not touched.
  ReadFixedExact(notification, u"Timestamp", m_accountTimestamp);
  ReadNotificationText(notification, u"SID", m_accountSid);
  ReadNotificationText(notification, u"Status", m_accountStatus);
  ReadNotificationText(notification, u"Domain", m_accountDomain);
  UnknownWhenEmpty(m_accountDomain);
  ReadNotificationText(notification, u"Name", m_accountName);
  UnknownWhenEmpty(m_accountName);
  // Built after the placeholders are applied. An empty domain and the name bob give
  // "<unknown>\bob".
  m_accountFullName = m_accountDomain + u"\\" + m_accountName;
}

void CEventWMI::FillGroupModification(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiUserGroupModification);
  // This routine sets the event id itself and reads no WMI timestamp.
  SetEventId(notification->GetEventId());
  uint8_t operation = 0;
  ReadFixedExact(notification, u"OperationType", operation);
  m_accountOperationType = operation != 0 ? 1 : 0;
  ReadFixedExact(notification, u"Timestamp", m_accountTimestamp);
  ReadNotificationText(notification, u"GroupSID", m_groupSid);
  ReadNotificationText(notification, u"GroupName", m_groupName);
  ReadNotificationText(notification, u"SID", m_memberSid);
  // The member's full name comes from GetAccountNameFromSidText applied to the SID text, not from
  // a notification field.
  m_memberFullName = GetAccountNameFromSidText(m_memberSid, m_memberName, m_memberDomain);
  ReadFixedExact(notification, u"IsLocal", m_accountLocal);
}

void CEventWMI::FillServiceInstallation(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiServiceInstallation);
  ReadEventIdAndTime(notification);
  ReadAccountAndLogonId(notification);
  ReadNotificationText(notification, u"ServiceName", m_serviceName);
  ReadNotificationText(notification, u"ServiceCommandLine", m_serviceCommandLine);
  ReadNotificationText(notification, u"ServiceAccount", m_serviceAccount);
  ReadFixedExact(notification, u"ServiceType", m_serviceType);
  ReadFixedExact(notification, u"ServiceStart", m_serviceStart);
  ReadLogonClient(notification);
  ReadFixedExact(notification, u"IsLocal", m_accountLocal);
}

void CEventWMI::FillAccountChanged(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiUserAccountChanged);
  FillAccountTarget(notification);
  struct TextRow {
    const char16_t* name;
    std::u16string CEventWMI::*field;
  };
  // Each row pairs a field name with a pointer to the member it fills. The loop reads all seven
  // texts, so adding one means adding a row.
  static constexpr TextRow kTexts[] = {
      // clang-format off
      {u"SAMAccountName", &CEventWMI::m_samAccountName},
      {u"UserDisplayName", &CEventWMI::m_userDisplayName},
      {u"UserPrincipalName", &CEventWMI::m_userPrincipalName},
      {u"UserHomeDirectory", &CEventWMI::m_userHomeDirectory},
      {u"UserHomeDrive", &CEventWMI::m_userHomeDrive},
      {u"UserScriptPath", &CEventWMI::m_userScriptPath},
      {u"UserProfilePath", &CEventWMI::m_userProfilePath},
      // clang-format on
  };
  for (const TextRow& row : kTexts) ReadNotificationText(notification, row.name, this->*row.field);
  ReadFixedExact(notification, u"PrimaryGroupId", m_primaryGroupId);
  ReadFixedExact(notification, u"OldUACValue", m_oldUacValue);
  ReadFixedExact(notification, u"NewUACValue", m_newUacValue);
}

void CEventWMI::FillWmiMonitor(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiMonitor);
  ReadEventIdAndTime(notification);
  ReadNotificationText(notification, u"Operation", m_wmiOperation);
  const std::u16string commandLine = ReadNonEmptyText(notification, u"CommandLine");
  if (!commandLine.empty()) SetCommandLine(commandLine);
  ReadNotificationText(notification, u"Namespace", m_wmiNamespace);

  uint32_t processId = 0;
  if (ReadFixedExact(notification, u"ProcessId", processId)) SetTargetProcessKey(processId);
  ReadFixedExact(notification, u"ClientProcessId", m_wmiClientProcessId);
  ReadFixedExact(notification, u"IsLocal", m_wmiLocal);
  // For a local caller, the target path becomes the client process's image when that path is
  // non-empty. The target key stays the ProcessId read above.
  if (m_wmiLocal != 0) {
    const std::u16string clientPath = ImagePathOf(m_wmiClientProcessId);
    if (!clientPath.empty()) SetTargetPath(clientPath);
  }
  // The parent becomes the acting process whether the call was local or not.
  ReadActingProcess(notification, u"ParentProcessId");
  ReadThread(notification);

  ReadRemoteHostAndUser(notification);
  // A missing IP field leaves m_clientMachineIp as an earlier read left it, if such a read
  // happened.
  ReadNotificationText(notification, u"ClientMachineIP", m_clientMachineIp);
}

void CEventWMI::FillLogonAttempt(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiLoginAttempt);
  ReadEventIdAndTime(notification);
  ReadNotificationText(notification, u"RemoteMachine", m_attemptRemoteMachine);
  ReadNotificationText(notification, u"User", m_attemptUser);
  ReadNotificationText(notification, u"Domain", m_attemptDomain);
  ReadNotificationText(notification, u"RemoteUser", m_attemptRemoteUser);
  ReadNotificationText(notification, u"RemoteDomain", m_attemptRemoteDomain);
  ReadNotificationText(notification, u"Process", m_attemptProcess);
  ReadFixedExact(notification, u"ProcessId", m_attemptProcessId);
  uint32_t logonId = 0;
  ReadFixedExact(notification, u"LogonId", logonId);
  m_logonId = logonId;
  ReadNotificationText(notification, u"GUID", m_guid);
  ReadNotificationText(notification, u"GUID", m_secondGuid);
  ReadNotificationText(notification, u"RemotePort", m_attemptRemotePort);
}

void CEventWMI::FillScheduledTasks(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiSchedulerTasks);
  ReadEventIdAndTime(notification);
  ReadLogonClient(notification);
  // Unlike the account routines, this one applies no "<unknown>" placeholders to Name and Domain.
  ReadNotificationText(notification, u"Name", m_accountName);
  ReadNotificationText(notification, u"Domain", m_accountDomain);
  ReadNotificationText(notification, u"SID", m_accountSid);
  ReadNotificationText(notification, u"Process", m_attemptProcess);

  ReadLogonKind(notification);
  ReadNotificationText(notification, u"TaskName", m_taskName);
  ReadNotificationText(notification, u"TaskContent", m_taskContent);
  ReadFixedExact(notification, u"TaskOperationType", m_taskOperationType);

  uint32_t clientProcessId = 0;
  if (ReadFixedExact(notification, u"ClientProcessId", clientProcessId)) {
    SetTargetProcessKey(clientProcessId);
    // The path is resolved from the target key that was just set, so both describe the client
    // process.
    SetTargetPath(ImagePathOf(GetTargetProcessKey()));
  }
  // The client's parent becomes the acting process.
  ReadActingProcess(notification, u"ClientParentProcessId");
  ReadNotificationText(notification, u"MachineName", m_machineName);
}

void CEventWMI::FillSpecialPrivileges(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiLoginSpecialPrivileges);
  ReadEventIdAndTime(notification);
  ReadLogonClient(notification);
  ReadNotificationText(notification, u"User", m_attemptUser);
  ReadNotificationText(notification, u"Domain", m_attemptDomain);
  ReadNotificationText(notification, u"Process", m_attemptProcess);
  ReadLogonKind(notification);
  ReadNotificationText(notification, u"GUID", m_guid);
  ReadNotificationText(notification, u"PrivilegeList", m_privilegeList);
}

void CEventWMI::FillFilterOperation(HostNotification* notification) {
  SetOperationType(kOperationTypeWmiWindowsFilterOperation);
  ReadEventIdAndTime(notification);
  // The filter's process id stays in this event's own field. Neither the process key nor the path
  // is set.
  ReadFixedExact(notification, u"ProcessId", m_filterProcessId);
  ReadFixedExact(notification, u"Operation", m_filterOperationCode);
  ReadNotificationText(notification, u"User", m_filterUser);
  ReadNotificationText(notification, u"Name", m_filterObjectName);
}

// The code passed in picks the Fill routine. A null notification yields an event with default
// values only.
std::unique_ptr<CEventBase> CreateEventWMI(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventWMI>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
