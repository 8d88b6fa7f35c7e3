// CEventWMI: the one event of the host's account, logon, service,
// scheduled-task, WMI and filtering-platform sensors (twelve notification
// codes). Its fields cover them all; each code fills its own and leaves the
// others empty or 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

// Every getter overrides CEventBase and only reads a member. Apart from the two account setters,
// the public way to write members is FillFromNotification, and every member starts as 0 or empty
// from its in-class initializer.
class CEventWMI : public CEventBase {
 public:
  // Defaulted, so each field starts at its initializer: numbers at 0 and strings empty. That is
  // the value a field keeps when the code being filled leaves it alone.
  CEventWMI() = default;
  // Every member is a value, so the defaulted destructor only frees the strings.
  ~CEventWMI() override = default;

  // The operation type and the account class are the only fields with public setters, so callers
  // can change them after a fill.
  uint32_t GetAccountOperationType() const override { return m_accountOperationType; }
  void SetAccountOperationType(uint32_t type) override { m_accountOperationType = type; }
  uint32_t GetAccountClass() const override { return m_accountClass; }
  void SetAccountClass(uint32_t accountClass) override { m_accountClass = accountClass; }
  uint64_t GetAccountTimestamp() const override { return m_accountTimestamp; }
  uint64_t GetWmiTimestamp() const override { return m_wmiTimestamp; }
  const std::u16string& GetWmiNamespace() const override { return m_wmiNamespace; }
  const std::u16string& GetWmiName() const override { return m_wmiName; }
  const std::u16string& GetWmiFileName() const override { return m_wmiFileName; }
  const std::u16string& GetWmiConsumerName() const override { return m_wmiConsumerName; }
  const std::u16string& GetWmiQuery() const override { return m_wmiQuery; }
  const std::u16string& GetWmiFilterName() const override { return m_wmiFilterName; }
  // Any nonzero byte in m_wmiLocal reads as true, for example 1 or 2; only 0 gives false.
  bool IsWmiLocal() const override { return m_wmiLocal != 0; }
  // From here to GetMemberFullName the getters return std::u16string by value, so each call copies
  // the string and the copy outlives the event.
  std::u16string GetAccountSid() const override { return m_accountSid; }
  std::u16string GetAccountStatus() const override { return m_accountStatus; }
  std::u16string GetAccountName() const override { return m_accountName; }
  std::u16string GetAccountDomain() const override { return m_accountDomain; }
  // Reads m_accountDomain, the same field GetAccountDomain returns; there is no separate
  // login-domain member, so both always return equal text.
  std::u16string GetLoginDomainName() const override { return m_accountDomain; }
  std::u16string GetAccountFullName() const override { return m_accountFullName; }
  std::u16string GetGroupSid() const override { return m_groupSid; }
  std::u16string GetGroupName() const override { return m_groupName; }
  std::u16string GetMemberSid() const override { return m_memberSid; }
  std::u16string GetMemberName() const override { return m_memberName; }
  std::u16string GetMemberDomain() const override { return m_memberDomain; }
  std::u16string GetMemberFullName() const override { return m_memberFullName; }
  bool IsAccountLocal() const override { return m_accountLocal != 0; }
  // Returns 0 when no fill has set the logon id.
  uint64_t GetLogonId() const override { return m_logonId; }
  // These return references into the event; they stay valid only while this object lives, and
  // their content changes if the field is written again.
  const std::u16string& GetTargetSid() const override { return m_targetSid; }
  const std::u16string& GetTargetAccountName() const override { return m_targetAccountName; }
  const std::u16string& GetTargetDomain() const override { return m_targetDomain; }
  const std::u16string& GetServiceName() const override { return m_serviceName; }
  const std::u16string& GetServiceCommandLine() const override { return m_serviceCommandLine; }
  const std::u16string& GetServiceAccount() const override { return m_serviceAccount; }
  // Type and start values are returned as the raw numbers stored, with no mapping to names.
  uint32_t GetServiceType() const override { return m_serviceType; }
  uint32_t GetServiceStart() const override { return m_serviceStart; }
  const std::u16string& GetClientMachineIp() const override { return m_clientMachineIp; }
  const std::u16string& GetSamAccountName() const override { return m_samAccountName; }
  const std::u16string& GetUserDisplayName() const override { return m_userDisplayName; }
  const std::u16string& GetUserPrincipalName() const override { return m_userPrincipalName; }
  const std::u16string& GetUserHomeDirectory() const override { return m_userHomeDirectory; }
  const std::u16string& GetUserHomeDrive() const override { return m_userHomeDrive; }
  const std::u16string& GetUserScriptPath() const override { return m_userScriptPath; }
  const std::u16string& GetUserProfilePath() const override { return m_userProfilePath; }
  uint32_t GetPrimaryGroupId() const override { return m_primaryGroupId; }
  // Old and new values stay as raw 32-bit numbers; comparing them shows which bits changed, for
  // example 0x200 and 0x202 differ only in bit 1.
  uint32_t GetOldUacValue() const override { return m_oldUacValue; }
  uint32_t GetNewUacValue() const override { return m_newUacValue; }
  const std::u16string& GetWmiOperation() const override { return m_wmiOperation; }
  // m_wmiClientProcessId holds 32 bits, and the return widens it to 64 with zero fill, so results
  // above 0xFFFFFFFF cannot occur.
  uint64_t GetWmiClientProcessId() const override { return m_wmiClientProcessId; }
  // Like the account getters, the login-attempt getters return copies.
  std::u16string GetLoginAttemptRemoteMachine() const override { return m_attemptRemoteMachine; }
  std::u16string GetLoginAttemptUser() const override { return m_attemptUser; }
  std::u16string GetLoginAttemptDomain() const override { return m_attemptDomain; }
  std::u16string GetLoginAttemptRemoteUser() const override { return m_attemptRemoteUser; }
  std::u16string GetLoginAttemptRemoteDomain() const override { return m_attemptRemoteDomain; }
  std::u16string GetLoginAttemptProcess() const override { return m_attemptProcess; }
  uint64_t GetLoginAttemptProcessId() const override { return m_attemptProcessId; }
  // Both GUIDs are returned as text exactly as stored; m_guid and m_secondGuid are separate
  // fields, and either may be empty.
  std::u16string GetLoginAttemptGuid() const override { return m_guid; }
  std::u16string GetLoginAttemptSecondGuid() const override { return m_secondGuid; }
  std::u16string GetLoginAttemptRemotePort() const override { return m_attemptRemotePort; }
  uint32_t GetLogonTypeValue() const override { return m_logonType; }
  uint32_t GetTaskOperationType() const override { return m_taskOperationType; }
  std::u16string GetAuthType() const override { return m_authType; }
  // Uses the same nonzero-is-true rule as the other Is* getters, applied to m_logonLocal.
  bool IsLogonLocal() const override { return m_logonLocal != 0; }
  std::u16string GetLogonPort() const override { return m_logonPort; }
  std::u16string GetTaskName() const override { return m_taskName; }
  std::u16string GetTaskContent() const override { return m_taskContent; }
  // Returns m_machineName; no other getter reads that field.
  std::u16string GetWmiMachineName() const override { return m_machineName; }
  std::u16string GetPrivilegeList() const override { return m_privilegeList; }
  // This getter and the next three read the m_filter* fields, which no other getters expose.
  uint32_t GetWmiProcessId() const override { return m_filterProcessId; }
  uint32_t GetWmiOperationCode() const override { return m_filterOperationCode; }
  std::u16string GetWmiUser() const override { return m_filterUser; }
  std::u16string GetWmiObjectName() const override { return m_filterObjectName; }

  // Public entry that writes fields from a notification for the given code; under the class rule,
  // only that code's group of fields changes.
  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  void ReadWmiTimestamp(HostNotification* notification);
  // One private fill per notification kind; each one writes its own group of fields, so the other
  // groups keep 0 or empty.
  void FillAccountTarget(HostNotification* notification);
  void FillAccountCreation(HostNotification* notification);
  void FillGroupModification(HostNotification* notification);
  void FillServiceInstallation(HostNotification* notification);
  void FillAccountChanged(HostNotification* notification);
  void FillLogonAttempt(HostNotification* notification);
  void FillSpecialPrivileges(HostNotification* notification);
  void FillFilterOperation(HostNotification* notification);
  void FillEventsSensor(HostNotification* notification);
  void FillWmiProcessCreation(HostNotification* notification);
  void FillWmiMonitor(HostNotification* notification);
  void FillScheduledTasks(HostNotification* notification);
  // "SID", "Name" and "Domain" into the account fields ("<unknown>" for an
  // empty name or domain), then the 4-byte "LogonId".
  void ReadAccountAndLogonId(HostNotification* notification);
  // Process key and image path of the process id `name` names (4 bytes);
  // false when the value is not there in that width.
  bool ReadActingProcess(HostNotification* notification, const char16_t* name);
  void ReadThread(HostNotification* notification);
  // The notification's event id and the event's time.
  void ReadEventIdAndTime(HostNotification* notification);
  // The remote host from "ClientMachine" and the remote user from "User";
  // each keeps what it holds when the notification has no such value.
  void ReadRemoteHostAndUser(HostNotification* notification);
  // The remote host from "LogonClientMachine" (kept when absent) and the
  // client's address.
  void ReadLogonClient(HostNotification* notification);
  // Logon type, authentication kind, locality and port.
  void ReadLogonKind(HostNotification* notification);

  // Read by GetAccountOperationType and written by SetAccountOperationType, so its value may
  // differ from what the fill set.
  uint32_t m_accountOperationType = 0;
  uint32_t m_accountClass = 0;
  uint64_t m_accountTimestamp = 0;
  uint64_t m_wmiTimestamp = 0;
  std::u16string m_wmiNamespace;
  std::u16string m_wmiName;
  std::u16string m_wmiFileName;
  std::u16string m_wmiConsumerName;
  std::u16string m_wmiQuery;
  std::u16string m_wmiFilterName;
  // Stored as a byte and read by IsWmiLocal as true for any nonzero value.
  uint8_t m_wmiLocal = 0;
  std::u16string m_accountSid;
  std::u16string m_accountStatus;
  std::u16string m_accountName;
  // Returned by both GetAccountDomain and GetLoginDomainName.
  std::u16string m_accountDomain;
  std::u16string m_accountFullName;
  std::u16string m_groupSid;
  std::u16string m_groupName;
  std::u16string m_memberSid;
  std::u16string m_memberName;
  std::u16string m_memberDomain;
  std::u16string m_memberFullName;
  // A byte flag; IsAccountLocal reports it as true for any nonzero value.
  uint8_t m_accountLocal = 0;
  uint64_t m_logonId = 0;
  std::u16string m_targetSid;
  std::u16string m_targetAccountName;
  std::u16string m_targetDomain;
  std::u16string m_serviceName;
  std::u16string m_serviceCommandLine;
  std::u16string m_serviceAccount;
  uint32_t m_serviceType = 0;
  uint32_t m_serviceStart = 0;
  std::u16string m_clientMachineIp;
  std::u16string m_samAccountName;
  std::u16string m_userDisplayName;
  std::u16string m_userPrincipalName;
  std::u16string m_userHomeDirectory;
  std::u16string m_userHomeDrive;
  std::u16string m_userScriptPath;
  std::u16string m_userProfilePath;
  uint32_t m_primaryGroupId = 0;
  uint32_t m_oldUacValue = 0;
  uint32_t m_newUacValue = 0;
  std::u16string m_wmiOperation;
  // Narrower than its getter's uint64_t return type; GetWmiClientProcessId widens it.
  uint32_t m_wmiClientProcessId = 0;
  std::u16string m_attemptRemoteMachine;
  std::u16string m_attemptUser;
  std::u16string m_attemptDomain;
  std::u16string m_attemptRemoteUser;
  std::u16string m_attemptRemoteDomain;
  std::u16string m_attemptProcess;
  // Holds the full 64 bits, unlike m_wmiClientProcessId.
  uint64_t m_attemptProcessId = 0;
  std::u16string m_guid;
  std::u16string m_secondGuid;
  std::u16string m_attemptRemotePort;
  uint32_t m_logonType = 0;
  uint32_t m_taskOperationType = 0;
  std::u16string m_authType;
  // A byte flag that IsLogonLocal reads as true for any nonzero value.
  uint8_t m_logonLocal = 0;
  std::u16string m_logonPort;
  std::u16string m_taskName;
  std::u16string m_taskContent;
  // Returned only through GetWmiMachineName.
  std::u16string m_machineName;
  std::u16string m_privilegeList;
  // Returned by GetWmiProcessId; m_filterOperationCode below is returned by GetWmiOperationCode.
  uint32_t m_filterProcessId = 0;
  uint32_t m_filterOperationCode = 0;
  std::u16string m_filterUser;
  std::u16string m_filterObjectName;
};

// The notification table names this as the creator for twelve codes, 0x20002C through 0x20005C,
// the last of them with no dispatch entry. It takes the same notification and code that
// FillFromNotification takes.
std::unique_ptr<CEventBase> CreateEventWMI(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
