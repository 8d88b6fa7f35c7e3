/*
 * Builds the WMI and account events from many notification codes, driven by tables of value reads.
 * LoadFromNotification sends the event-sensor code to LoadEventSensor, which uses the sensor's own
 * EventId to choose the operation type and the extra fields. Any other code is looked up in
 * kNotifications, which gives the operation type and the table to apply. Apply walks a table and
 * reads each named value into its member in the way the member's type calls for. After that, a few
 * codes get a fix-up, and the field rows expose every field by code as settable.
 */
#include "ioa/controller/event_wmi.h"

#include "ioa/controller/controller_trace.h"
#include "ioa/controller/notification_values.h"

namespace Vexo::IoaController {

namespace {

// These codes select the sensor path and the fix-ups after Apply. kNotifications repeats them as
// literals, so the two must change together.
constexpr uint32_t kEventSensor = 0x20002A;
constexpr uint32_t kProcessCreationCode = 0x20002C;
constexpr uint32_t kUserCreationCode = 0x20002F;
constexpr uint32_t kWmiMonitorCode = 0x200051;

// TextUnknown rows store this text when the read leaves the field empty. An absent Domain
// therefore reads "<unknown>", not "".
constexpr std::u16string_view kEventWmiUnknown = u"<unknown>";
// A sensor EventId of this value makes LoadEventSensor return before it sets the event id, the
// timestamp and the common values.
constexpr uint32_t kEventIdNothingMore = 0xFFFFFFFF;

// Maps the sensor's own EventId, not the notification code, to an operation type. Any id other
// than 4, 9 or 10 leaves m_operationType as it was.
struct EventSensorKind {
  uint32_t eventId;
  uint32_t operationType;
};
// The WMI event sensor's event ids.
constexpr EventSensorKind kEventSensorKinds[] = {
    {4, 57},   // WMI_STD_PERSISTENCE_SUBSCRIPTION
    {9, 55},   // WMI_COMMAND_LINE_EVENT
    {10, 56},  // WMI_ACTIVE_SCRIPT_EVENT
};

}  // namespace

using Kind = CEventWMI::ReadKind;

// clang-format off
const CEventWMI::ValueRead CEventWMI::kEventSensorCommon[] = {
    {Kind::Text,     u"Name",          &CEventWMI::m_name},
    {Kind::Text,     u"ClientMachine", &CEventWMI::m_originMachineName},
    {Kind::Text,     u"User",          &CEventWMI::m_user},
    {Kind::Flag,     u"IsLocal",       &CEventWMI::m_isLocal},
    {Kind::Text,     u"CommandLine",   &CEventWMI::m_commandLine},
};

// ProcessId names the created process as the target, and ParentProcessId fills m_processId as the
// acting process. When IsLocal reads true, LoadFromNotification later replaces m_processId with
// ClientProcessId.
const CEventWMI::ValueRead CEventWMI::kProcessCreation[] = {
    {Kind::Text,     u"CommandLine",     &CEventWMI::m_commandLine},
    {Kind::Zero32,   u"ProcessId",       &CEventWMI::m_targetProcessId},
    {Kind::Text,     u"FullPath",        &CEventWMI::m_targetPath},
    {Kind::Zero32,   u"ParentProcessId", &CEventWMI::m_processId},
    {Kind::Text,     u"ClientMachine",   &CEventWMI::m_originMachineName},
    {Kind::Text,     u"User",            &CEventWMI::m_user},
    {Kind::Flag,     u"IsLocal",         &CEventWMI::m_isLocal},
};

// Domain and Name are TextUnknown rows, so the m_domainAndName joined after Apply is never empty.
// If both are absent, it reads "<unknown>\<unknown>".
const CEventWMI::ValueRead CEventWMI::kUserCreation[] = {
    {Kind::Flag,        u"OperationType", &CEventWMI::m_operationKind},
    {Kind::Text,        u"SID",           &CEventWMI::m_sid},
    {Kind::Text,        u"Status",        &CEventWMI::m_status},
    {Kind::TextUnknown, u"Domain",        &CEventWMI::m_userDomain},
    {Kind::TextUnknown, u"Name",          &CEventWMI::m_userName},
};

// The group's IsLocal goes to m_groupIsLocal (field 77), so this code leaves m_isLocal (field 60)
// untouched.
const CEventWMI::ValueRead CEventWMI::kGroupModification[] = {
    {Kind::Flag,     u"OperationType", &CEventWMI::m_operationKind},
    {Kind::Text,     u"GroupSID",      &CEventWMI::m_groupSid},
    {Kind::Text,     u"GroupName",     &CEventWMI::m_groupName},
    {Kind::Text,     u"SID",           &CEventWMI::m_sid},
    {Kind::Flag,     u"IsLocal",       &CEventWMI::m_groupIsLocal},
};

// Reads the acting user (SID, Name, Domain, LogonId) and the target user. Names and domains fall
// back to "<unknown>", but SIDs have no fallback.
const CEventWMI::ValueRead CEventWMI::kPasswordReset[] = {
    {Kind::Text,        u"SID",          &CEventWMI::m_sid},
    {Kind::TextUnknown, u"Name",         &CEventWMI::m_userName},
    {Kind::TextUnknown, u"Domain",       &CEventWMI::m_userDomain},
    {Kind::Zero32,      u"LogonId",      &CEventWMI::m_logonId},
    {Kind::Text,        u"TargetSID",    &CEventWMI::m_targetSid},
    {Kind::TextUnknown, u"TargetName",   &CEventWMI::m_targetName},
    {Kind::TextUnknown, u"TargetDomain", &CEventWMI::m_targetDomain},
};

// ServiceType and ServiceStart go through ReadDirect into their 32-bit fields. IsLocal fills
// m_logonIsLocal (field 88), not m_isLocal.
const CEventWMI::ValueRead CEventWMI::kServiceInstallation[] = {
    {Kind::Text,        u"SID",                  &CEventWMI::m_sid},
    {Kind::TextUnknown, u"Name",                 &CEventWMI::m_userName},
    {Kind::TextUnknown, u"Domain",               &CEventWMI::m_userDomain},
    {Kind::Zero32,      u"LogonId",              &CEventWMI::m_logonId},
    {Kind::Text,        u"ServiceName",          &CEventWMI::m_serviceName},
    {Kind::Text,        u"ServiceCommandLine",   &CEventWMI::m_serviceCommandLine},
    {Kind::Text,        u"ServiceAccount",       &CEventWMI::m_serviceAccount},
    {Kind::Direct32,    u"ServiceType",          &CEventWMI::m_serviceType},
    {Kind::Direct32,    u"ServiceStart",         &CEventWMI::m_serviceStart},
    {Kind::Text,        u"LogonClientMachine",   &CEventWMI::m_originMachineName},
    {Kind::Text,        u"LogonClientMachineIP", &CEventWMI::m_clientAddress},
    {Kind::Flag,        u"IsLocal",              &CEventWMI::m_logonIsLocal},
};

// Uses the same acting and target rows as the password reset and adds the account's attributes.
// The old and new UAC values are kept apart, as fields 97 and 98.
const CEventWMI::ValueRead CEventWMI::kAccountChange[] = {
    {Kind::Text,        u"SID",               &CEventWMI::m_sid},
    {Kind::TextUnknown, u"Name",              &CEventWMI::m_userName},
    {Kind::TextUnknown, u"Domain",            &CEventWMI::m_userDomain},
    {Kind::Zero32,      u"LogonId",           &CEventWMI::m_logonId},
    {Kind::Text,        u"TargetSID",         &CEventWMI::m_targetSid},
    {Kind::TextUnknown, u"TargetName",        &CEventWMI::m_targetName},
    {Kind::TextUnknown, u"TargetDomain",      &CEventWMI::m_targetDomain},
    {Kind::Text,        u"SAMAccountName",    &CEventWMI::m_samAccountName},
    {Kind::Text,        u"UserDisplayName",   &CEventWMI::m_displayName},
    {Kind::Text,        u"UserPrincipalName", &CEventWMI::m_principalName},
    {Kind::Text,        u"UserHomeDirectory", &CEventWMI::m_homeDirectory},
    {Kind::Text,        u"UserHomeDrive",     &CEventWMI::m_homeDrive},
    {Kind::Text,        u"UserScriptPath",    &CEventWMI::m_scriptPath},
    {Kind::Text,        u"UserProfilePath",   &CEventWMI::m_profilePath},
    {Kind::Direct32,    u"PrimaryGroupId",    &CEventWMI::m_primaryGroupId},
    {Kind::Direct32,    u"OldUACValue",       &CEventWMI::m_oldAccountControl},
    {Kind::Direct32,    u"NewUACValue",       &CEventWMI::m_newAccountControl},
};

// Reads three process ids: the target from ProcessId, the client from ClientProcessId (field 100)
// and the parent into m_processId. Unlike process creation, no fix-up replaces m_processId
// afterwards.
const CEventWMI::ValueRead CEventWMI::kWmiMonitor[] = {
    {Kind::Text,     u"Operation",       &CEventWMI::m_operation},
    {Kind::Text,     u"CommandLine",     &CEventWMI::m_commandLine},
    {Kind::Zero32,   u"ProcessId",       &CEventWMI::m_targetProcessId},
    {Kind::Zero32,   u"ClientProcessId", &CEventWMI::m_clientProcessId},
    {Kind::Zero32,   u"ParentProcessId", &CEventWMI::m_processId},
    {Kind::Text,     u"ClientMachine",   &CEventWMI::m_originMachineName},
    {Kind::Text,     u"User",            &CEventWMI::m_user},
    {Kind::Flag,     u"IsLocal",         &CEventWMI::m_isLocal},
    {Kind::Text,     u"ClientMachineIP", &CEventWMI::m_clientAddress},
};

// ProcessId reads into the 64-bit m_logonProcessId, and RemotePort stays text here, unlike in the
// session-login event.
const CEventWMI::ValueRead CEventWMI::kLoginAttempt[] = {
    {Kind::Text,     u"RemoteMachine", &CEventWMI::m_remoteMachine},
    {Kind::Text,     u"User",          &CEventWMI::m_logonUser},
    {Kind::Text,     u"Domain",        &CEventWMI::m_logonDomain},
    {Kind::Text,     u"RemoteUser",    &CEventWMI::m_remoteUser},
    {Kind::Text,     u"RemoteDomain",  &CEventWMI::m_remoteDomain},
    {Kind::Text,     u"Process",       &CEventWMI::m_logonProcess},
    {Kind::Direct64, u"ProcessId",     &CEventWMI::m_logonProcessId},
    {Kind::Zero32,   u"LogonId",       &CEventWMI::m_logonId},
    {Kind::Text,     u"GUID",          &CEventWMI::m_guid},
    {Kind::Text,     u"GUID",          &CEventWMI::m_guidAgain},
    {Kind::Text,     u"RemotePort",    &CEventWMI::m_remotePort},
};

// ClientProcessId fills the target process id and ClientParentProcessId fills the acting process,
// m_processId.
const CEventWMI::ValueRead CEventWMI::kScheduledTask[] = {
    {Kind::Text,     u"LogonClientMachine",    &CEventWMI::m_originMachineName},
    {Kind::Text,     u"LogonClientMachineIP",  &CEventWMI::m_clientAddress},
    {Kind::Text,     u"Name",                  &CEventWMI::m_userName},
    {Kind::Text,     u"Domain",                &CEventWMI::m_userDomain},
    {Kind::Text,     u"SID",                   &CEventWMI::m_sid},
    {Kind::Text,     u"Process",               &CEventWMI::m_logonProcess},
    {Kind::Direct32, u"Type",                  &CEventWMI::m_logonType},
    {Kind::Text,     u"AuthType",              &CEventWMI::m_authType},
    {Kind::Flag,     u"IsLocal",               &CEventWMI::m_logonIsLocal},
    {Kind::Text,     u"LogonPort",             &CEventWMI::m_logonPort},
    {Kind::Text,     u"TaskName",              &CEventWMI::m_taskName},
    {Kind::Text,     u"TaskContent",           &CEventWMI::m_taskContent},
    {Kind::Direct32, u"TaskOperationType",     &CEventWMI::m_taskOperation},
    {Kind::Zero32,   u"ClientProcessId",       &CEventWMI::m_targetProcessId},
    {Kind::Zero32,   u"ClientParentProcessId", &CEventWMI::m_processId},
    {Kind::Text,     u"MachineName",           &CEventWMI::m_machineName},
};

// PrivilegeList is kept as a single text, not split into separate privileges.
const CEventWMI::ValueRead CEventWMI::kSpecialPrivileges[] = {
    {Kind::Text,     u"LogonClientMachine",   &CEventWMI::m_originMachineName},
    {Kind::Text,     u"LogonClientMachineIP", &CEventWMI::m_clientAddress},
    {Kind::Text,     u"User",                 &CEventWMI::m_logonUser},
    {Kind::Text,     u"Domain",               &CEventWMI::m_logonDomain},
    {Kind::Text,     u"Process",              &CEventWMI::m_logonProcess},
    {Kind::Direct32, u"Type",                 &CEventWMI::m_logonType},
    {Kind::Text,     u"AuthType",             &CEventWMI::m_authType},
    {Kind::Flag,     u"IsLocal",              &CEventWMI::m_logonIsLocal},
    {Kind::Text,     u"LogonPort",            &CEventWMI::m_logonPort},
    {Kind::Text,     u"GUID",                 &CEventWMI::m_guid},
    {Kind::Text,     u"PrivilegeList",        &CEventWMI::m_privileges},
};

// Fills only fields 184 to 187, which no other table touches. Its ProcessId goes to
// m_filterProcessId, so m_processId is not set by this code.
const CEventWMI::ValueRead CEventWMI::kFilterOperation[] = {
    {Kind::Direct32, u"ProcessId", &CEventWMI::m_filterProcessId},
    {Kind::Direct32, u"Operation", &CEventWMI::m_filterOperation},
    {Kind::Text,     u"User",      &CEventWMI::m_filterUser},
    {Kind::Text,     u"Name",      &CEventWMI::m_filterObjectName},
};

// The notifications other than the event sensor: operation type and values.
const CEventWMI::NotificationRow CEventWMI::kNotifications[] = {
    {0x20002C, 54, kProcessCreation},      // WMI_CREATEPROC
    {0x20002F, 62, kUserCreation},         // WMI_USER_CREATIONS
    {0x200030, 63, kGroupModification},    // WMI_USER_GROUP_MODIFICATION
    {0x20003C, 77, kPasswordReset},        // WMI_USER_PASSWORD_RESET_ATTEMPT
    {0x20003D, 78, kServiceInstallation},  // WMI_SERVICE_INSTALLATION
    {0x20003E, 79, kAccountChange},        // WMI_USER_ACCOUNT_CHANGED
    {0x200051, 82, kWmiMonitor},           // WMI_MONITOR
    {0x200053, 84, kLoginAttempt},         // WMI_LOGIN_ATTEMP
    {0x200056, 85, kScheduledTask},        // WMI_SCHESDULER_TASKS
    {0x200057, 86, kSpecialPrivileges},    // WMI_LOGIN_SPECIAL_PRIVILEGES
    {0x20005C, 88, kFilterOperation},      // WMI_WINDOWS_FILTER_OPERATION
};

// Every code is settable with its own type.
struct CEventWMI::ClassFields {
  // Covers codes 55 to 118 and 184 to 187, and every row is settable. Codes in the gaps, such as
  // 57 to 59 or 73 to 76, have no row, so SetClassValue returns VEXO_E_NOT_CACHED for them.
  static constexpr FieldRow<CEventWMI> kRows[] = {
    {55,  &CEventWMI::m_operationKind,      true},
    {56,  &CEventWMI::m_timestamp,          true},
    {60,  &CEventWMI::m_isLocal,            true},
    {61,  &CEventWMI::m_name,               true},
    {62,  &CEventWMI::m_fileName,           true},
    {63,  &CEventWMI::m_consumerName,       true},
    {64,  &CEventWMI::m_query,              true},
    {65,  &CEventWMI::m_filterName,         true},
    {66,  &CEventWMI::m_sid,                true},
    {67,  &CEventWMI::m_userName,           true},
    {68,  &CEventWMI::m_userDomain,         true},
    {69,  &CEventWMI::m_status,             true},
    {70,  &CEventWMI::m_domainAndName,      true},
    {71,  &CEventWMI::m_groupSid,           true},
    {72,  &CEventWMI::m_groupName,          true},
    {77,  &CEventWMI::m_groupIsLocal,       true},
    {78,  &CEventWMI::m_logonId,            true},
    {79,  &CEventWMI::m_targetSid,          true},
    {80,  &CEventWMI::m_targetName,         true},
    {81,  &CEventWMI::m_targetDomain,       true},
    {82,  &CEventWMI::m_serviceName,        true},
    {83,  &CEventWMI::m_serviceCommandLine, true},
    {84,  &CEventWMI::m_serviceAccount,     true},
    {85,  &CEventWMI::m_serviceType,        true},
    {86,  &CEventWMI::m_serviceStart,       true},
    {87,  &CEventWMI::m_clientAddress,      true},
    {88,  &CEventWMI::m_logonIsLocal,       true},
    {89,  &CEventWMI::m_samAccountName,     true},
    {90,  &CEventWMI::m_displayName,        true},
    {91,  &CEventWMI::m_principalName,      true},
    {92,  &CEventWMI::m_homeDirectory,      true},
    {93,  &CEventWMI::m_homeDrive,          true},
    {94,  &CEventWMI::m_scriptPath,         true},
    {95,  &CEventWMI::m_profilePath,        true},
    {96,  &CEventWMI::m_primaryGroupId,     true},
    {97,  &CEventWMI::m_oldAccountControl,  true},
    {98,  &CEventWMI::m_newAccountControl,  true},
    {99,  &CEventWMI::m_operation,          true},
    {100, &CEventWMI::m_clientProcessId,    true},
    {101, &CEventWMI::m_remoteMachine,      true},
    {102, &CEventWMI::m_logonUser,          true},
    {103, &CEventWMI::m_logonDomain,        true},
    {104, &CEventWMI::m_remoteUser,         true},
    {105, &CEventWMI::m_remoteDomain,       true},
    {106, &CEventWMI::m_logonProcess,       true},
    {107, &CEventWMI::m_logonProcessId,     true},
    {108, &CEventWMI::m_guid,               true},
    {109, &CEventWMI::m_guidAgain,          true},
    {110, &CEventWMI::m_remotePort,         true},
    {111, &CEventWMI::m_logonType,          true},
    {112, &CEventWMI::m_authType,           true},
    {113, &CEventWMI::m_logonPort,          true},
    {114, &CEventWMI::m_taskName,           true},
    {115, &CEventWMI::m_taskContent,        true},
    {116, &CEventWMI::m_machineName,        true},
    {117, &CEventWMI::m_taskOperation,      true},
    {118, &CEventWMI::m_privileges,         true},
    {184, &CEventWMI::m_filterProcessId,    true},
    {185, &CEventWMI::m_filterOperation,    true},
    {186, &CEventWMI::m_filterUser,         true},
    {187, &CEventWMI::m_filterObjectName,   true},
  };
};
// clang-format on

VexoPtr<CEventBase> CEventWMI::Create(const EventEnvironment& environment) {
  return VexoPtr<CEventBase>::Adopt(new CEventWMI(environment));
}

// Applies the rows in order. The member's type picks the read at compile time, and the row's kind
// is tested only for TextUnknown and Zero32, so the Flag, Direct32 and Direct64 kinds do not
// change what is read.
void CEventWMI::Apply(HostNotification* notification, std::span<const ValueRead> reads) {
  for (const ValueRead& read : reads) {
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(this->*member)>;
          Field& field = this->*member;
          // Text members never reach the Zero32 test. For them, the kind decides only whether
          // "<unknown>" replaces an empty result.
          if constexpr (std::is_same_v<Field, std::u16string>) {
            ReadText(notification, read.name, field);
            if (read.kind == ReadKind::TextUnknown && field.empty()) field = kEventWmiUnknown;
          } else if constexpr (std::is_same_v<Field, bool>) {
            ReadDirect(notification, read.name, field);
          } else if (read.kind == ReadKind::Zero32) {
            field = Read4(notification, read.name);
          } else if constexpr (std::is_same_v<Field, uint32_t>) {
            ReadDirect(notification, read.name, field);
          } else {
            // The remaining numeric members, the 64-bit ones such as m_logonProcessId, go through
            // ReadDirect at their own size.
            ReadDirect(notification, read.name, field);  // 8 bytes
          }
        },
        read.member);
  }
}

void CEventWMI::LoadEventSensor(HostNotification* notification) {
  // An absent or unreadable EventId returns at once, leaving the event id, operation type and
  // timestamp unset.
  const std::optional<uint32_t> eventId = ReadFixed<uint32_t>(notification, u"EventId");
  if (!eventId) return;
  // The loop has no break, but the ids are distinct, so at most one row matches.
  for (const EventSensorKind& kind : kEventSensorKinds) {
    if (kind.eventId == *eventId) m_operationType = kind.operationType;
  }
  // The extra fields for ids 4 and 10 are read before the check against kEventIdNothingMore. Id 9
  // has nothing beyond the common set.
  if (*eventId == 4) {
    ReadText(notification, u"ConsumerName", m_consumerName);
    ReadText(notification, u"Query", m_query);
    ReadText(notification, u"FilterName", m_filterName);
  } else if (*eventId == 10) {
    ReadText(notification, u"FileName", m_fileName);
  }
  if (*eventId == kEventIdNothingMore) return;
  m_eventId = notification->GetEventId();
  // Every sensor id that gets this far also gets its timestamp, and its command line from the
  // common table.
  ReadDirect(notification, u"Timestamp", m_timestamp);
  Apply(notification, kEventSensorCommon);
}

void CEventWMI::LoadFromNotification(HostNotification* notification, uint32_t code) {
  if (notification == nullptr) return;
  // The sensor code has no row in kNotifications, so it must be handled here before the table
  // lookup.
  if (code == kEventSensor) {
    LoadEventSensor(notification);
    return;
  }
  const NotificationRow* row = nullptr;
  // The loop has no break, so a duplicated code would take the last row; the codes in the table
  // are distinct.
  for (const NotificationRow& candidate : kNotifications) {
    if (candidate.code == code) row = &candidate;
  }
  // An unknown code returns before anything is set, not even the event id.
  if (row == nullptr) return;
  m_operationType = row->operationType;
  m_eventId = notification->GetEventId();
  ReadDirect(notification, u"Timestamp", m_timestamp);
  Apply(notification, row->reads);

  // This runs after Apply because it depends on m_isLocal as the table read it. It also overwrites
  // the m_processId that the table filled from ParentProcessId.
  if (code == kProcessCreationCode && m_isLocal) {
    // A local request's acting process is the WMI client.
    m_processId = Read4(notification, u"ClientProcessId");
  } else if (code == kUserCreationCode) {
    // Domain "CORP" and Name "admin" give "CORP\admin". Because both are TextUnknown rows, neither
    // side is ever empty.
    m_domainAndName = m_userDomain + u"\\" + m_userName;
  } else if (code == kWmiMonitorCode) {
    // Among the codes here, only the WMI monitor traces its result.
    ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                              "WMI monitor: operation {}, user {}, client {}", m_operation, m_user,
                              m_originMachineName);
  }
}

uint32_t CEventWMI::GetClassValue(uint32_t code, IVexoSerializable* value) {
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

uint32_t CEventWMI::SetClassValue(uint32_t code, IVexoSerializable* value) {
  const auto* row = FindFieldRow<ClassFields::kRows>(code);
  // As in the other events, a code with no row returns VEXO_E_NOT_CACHED, since every listed row
  // is settable.
  if (row != nullptr && row->settable) return WriteFieldRow(*this, *row, value);
  return VEXO_E_NOT_CACHED;
}

}  // namespace Vexo::IoaController
