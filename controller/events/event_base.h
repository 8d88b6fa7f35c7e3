// CEventBase: one event of the behaviour-monitoring controller, made from one
// host notification. The base holds what every event has (the acting process
// with its image path, user and token, the operation type and id, the target
// path and process, the peer of a remote write) and one long row of typed
// getters, one for every field any event class carries, so that consumers
// read any event through the base. Each class overrides the getters of its
// own fields; every other getter answers a neutral default.
//
// An event is filled once on the notification thread and then used by one
// operation record at a time; it takes no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "controller/events/closed_connection_record.h"
#include "controller/events/event_services.h"
#include "controller/events/event_stream.h"
#include "controller/util/system/process_user_cache.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/win_types.h"

class HostNotification;

namespace Vexo::Controller {

class CDNSStatistics;
class CDNSTunnelingReport;
struct RemediationActionParams;

// The neutral answer of the two response-action getters.
inline constexpr uint32_t kNoResponseAction = 26;

// The shared neutral values the default getters answer.
const std::u16string& EmptyEventText();
const uint8_t* ZeroEventBlock16();

class CEventBase {
 public:
  CEventBase() = default;
  virtual ~CEventBase();
  CEventBase(const CEventBase&) = delete;
  CEventBase& operator=(const CEventBase&) = delete;

  // --- Clipboard ---
  virtual const char* GetClipboardText() const { return nullptr; }
  virtual uint32_t GetClipboardTextLength() const { return 0; }
  // --- App control and URL ---
  virtual const uint8_t* GetMd5() const { return ZeroEventBlock16(); }
  virtual const std::u16string& GetUrl() const { return EmptyEventText(); }
  virtual uint16_t GetMalwareType() const { return 0; }
  virtual bool IsMd5Container() const { return false; }
  virtual uint16_t GetUrlCategory() const { return 0; }
  // --- Network (firewall, behaviour sockets, logins) ---
  virtual uint32_t GetTransportProtocol() const { return 0; }
  virtual uint16_t GetSourcePort() const { return 0; }
  virtual uint16_t GetDestinationPort() const { return 0; }
  virtual uint32_t GetDirection() const { return 0; }
  virtual const std::u16string& GetSourceAddress() const { return EmptyEventText(); }
  virtual const std::u16string& GetDestinationAddress() const { return EmptyEventText(); }
  virtual const std::u16string& GetSourceMac() const { return EmptyEventText(); }
  virtual const std::u16string& GetDestinationMac() const { return EmptyEventText(); }
  virtual uint64_t GetBytesSent() const { return 0; }
  virtual uint64_t GetBytesReceived() const { return 0; }
  virtual const std::u16string& GetIdsRuleMessage() const { return EmptyEventText(); }
  virtual uint32_t GetIdsRuleId() const { return 0; }
  // The shared default record is read-only; the class that carries a
  // connection hands out its own.
  virtual const ClosedConnectionRecord* GetClosedConnection() const;
  virtual uint32_t GetIdsRuleType() const { return 0; }
  virtual uint32_t GetDetectionId() const { return 0; }
  virtual uint32_t GetFirewallAction() const { return 0; }
  virtual uint32_t GetMatchCounter() const { return 0; }
  virtual uint32_t GetNetworkLayerProtocol() const { return 0; }
  virtual uint32_t GetApplicationLayerProtocol() const { return 0; }
  virtual const std::u16string& GetHttpHeader() const { return EmptyEventText(); }
  virtual uint8_t GetHttpMethod() const { return 0; }
  virtual bool IsRedirected() const { return false; }
  virtual const std::u16string& GetRedirectionParent() const { return EmptyEventText(); }
  virtual uint32_t GetAttacker() const { return 0; }
  virtual uint32_t GetMatchedSessionDirection() const { return 0; }
  virtual uint32_t GetAnalysisMode() const { return 0; }
  virtual uint64_t GetActionTimestamp() const { return 0; }
  virtual std::u16string GetRuleId() const { return {}; }
  virtual std::u16string GetRemoteMachineDeviceId() const { return {}; }
  virtual uint32_t GetConnectionDenyReason() const { return 0; }
  virtual uint32_t GetProductAction() const { return 0; }
  virtual uint32_t GetEntropyPostValue() const { return 0; }
  // --- IOC match ---
  virtual const std::u16string& GetIocMatch() const { return EmptyEventText(); }
  // --- SRF ---
  virtual uint32_t GetSrfOrigin() const { return 0; }
  virtual const std::u16string& GetSrfInnerMd5() const { return EmptyEventText(); }
  virtual const std::u16string& GetSrfPacketMd5() const { return EmptyEventText(); }
  virtual uint32_t GetSrfResult() const { return 0; }
  // --- DNS ---
  virtual const CDNSStatistics* GetDnsStatistics() const { return nullptr; }
  virtual const CDNSTunnelingReport* GetDnsTunneling() const { return nullptr; }
  // --- AMSI ---
  virtual uint32_t GetAmsiSession() const { return 0; }
  virtual const std::u16string& GetAmsiAppName() const { return EmptyEventText(); }
  virtual const std::u16string& GetAmsiContentName() const { return EmptyEventText(); }
  virtual const std::u16string& GetAmsiContent() const { return EmptyEventText(); }
  virtual const std::u16string& GetAmsiProcessPath() const { return EmptyEventText(); }
  // --- App control ---
  virtual uint32_t GetSourceId() const { return 0; }
  virtual bool HasMd5() const { return false; }
  virtual bool HasSha256() const { return false; }
  // --- Session logins ---
  virtual int32_t GetLoginActionType() const { return -1; }
  virtual uint32_t GetLoginType() const { return 0; }
  virtual uint32_t GetLoginResultCode() const { return 0; }
  virtual const std::u16string& GetLoginDomain() const { return EmptyEventText(); }
  virtual const std::u16string& GetLoginUser() const { return EmptyEventText(); }
  virtual bool IsLoginInteractive() const { return false; }
  virtual const std::u16string& GetLoginRemoteMachine() const { return EmptyEventText(); }
  virtual const std::u16string& GetLoginRemoteMachineIp() const { return EmptyEventText(); }
  virtual uint16_t GetLoginRemotePort() const { return 0; }
  // --- WMI activity and accounts ---
  virtual uint64_t GetWmiTimestamp() const { return 0; }
  virtual const std::u16string& GetWmiNamespace() const { return EmptyEventText(); }
  virtual bool IsWmiLocal() const { return false; }
  virtual const std::u16string& GetWmiName() const { return EmptyEventText(); }
  virtual const std::u16string& GetWmiFileName() const { return EmptyEventText(); }
  virtual const std::u16string& GetWmiConsumerName() const { return EmptyEventText(); }
  virtual const std::u16string& GetWmiQuery() const { return EmptyEventText(); }
  virtual const std::u16string& GetWmiFilterName() const { return EmptyEventText(); }
  virtual uint32_t GetAccountOperationType() const { return 0; }
  virtual void SetAccountOperationType(uint32_t /*type*/) {}
  // The class of the account's SID that the group-change gate stores (6 to
  // 9; 0 while none is stored); it leaves the operation-type flag as it is.
  virtual uint32_t GetAccountClass() const { return 0; }
  virtual void SetAccountClass(uint32_t /*accountClass*/) {}
  virtual uint64_t GetAccountTimestamp() const { return 0; }
  virtual std::u16string GetAccountSid() const { return {}; }
  virtual std::u16string GetAccountName() const { return {}; }
  virtual std::u16string GetAccountDomain() const { return {}; }
  virtual std::u16string GetAccountStatus() const { return {}; }
  virtual std::u16string GetAccountFullName() const { return {}; }
  virtual std::u16string GetGroupSid() const { return {}; }
  virtual std::u16string GetGroupName() const { return {}; }
  virtual std::u16string GetMemberSid() const { return {}; }
  virtual std::u16string GetMemberName() const { return {}; }
  virtual std::u16string GetMemberDomain() const { return {}; }
  virtual std::u16string GetMemberFullName() const { return {}; }
  virtual bool IsAccountLocal() const { return false; }
  virtual const std::u16string& GetWmiOperation() const { return EmptyEventText(); }
  virtual uint32_t GetWmiReservedValue() const { return 0; }
  virtual uint64_t GetWmiClientProcessId() const { return 0; }
  // --- Behaviour record items, MITRE and device control ---
  virtual uint32_t GetProtocolExpected() const { return 0; }
  virtual uint32_t GetProtocolDetected() const { return 0; }
  virtual uint32_t GetCipherType() const { return 0; }
  virtual uint32_t GetContentEncoding() const { return 0; }
  virtual uint32_t GetConnectionState() const { return 0; }
  virtual bool IsProxyConnection() const { return false; }
  virtual bool GetRecordItem2F() const { return false; }
  virtual uint32_t GetRecordItem30() const { return 0; }
  virtual int32_t GetRecordItem0A() const { return -1; }
  virtual bool GetRecordItem31() const { return false; }
  virtual uint32_t GetDeviceType() const { return 0; }
  virtual const std::u16string& GetDeviceUniqueId() const { return EmptyEventText(); }
  virtual bool IsDeviceDenied() const { return false; }
  virtual const std::u16string& GetDevicePath() const { return EmptyEventText(); }
  virtual const std::u16string& GetDeviceClassName() const { return EmptyEventText(); }
  virtual const std::u16string& GetDeviceFriendlyName() const { return EmptyEventText(); }
  virtual const std::u16string& GetDeviceDescription() const { return EmptyEventText(); }
  virtual const std::u16string& GetDeviceManufacturer() const { return EmptyEventText(); }
  virtual const uint8_t* GetRegistryValueData() const { return nullptr; }
  virtual uint32_t GetRegistryValueSize() const { return 0; }
  virtual uint32_t GetRegistryValueType() const { return 0; }
  virtual uint32_t GetRecordItem1B() const { return 0; }
  virtual uint32_t GetRecordItem1A() const { return 0; }
  virtual const std::u16string& GetRemoteHost() const { return EmptyEventText(); }
  virtual const std::u16string& GetRegistryValueName() const { return EmptyEventText(); }
  virtual uint64_t GetOperationTime() const { return 0; }
  // --- Anti-exploit and injection ---
  virtual const uint8_t* GetBufferData() const { return nullptr; }
  virtual uint32_t GetBufferSize() const { return 0; }
  virtual bool IsHookBlocked() const { return false; }
  virtual uint32_t GetExploitType() const { return 0; }
  virtual bool IsAntiExploitAmsi() const { return false; }
  virtual bool IsAntiExploitMitre() const { return false; }
  virtual bool IsInjectionAmsi() const { return false; }
  virtual bool IsInjectionMitre() const { return false; }
  virtual bool IsHeuHooks() const { return false; }
  virtual bool IsSend() const { return false; }
  virtual uint32_t GetAntiExploitResponseAction() const { return kNoResponseAction; }
  virtual uint32_t GetInjectionResponseAction() const { return kNoResponseAction; }
  virtual const std::u16string& GetCmdCommand() const { return EmptyEventText(); }
  // --- Antivirus ---
  virtual const uint8_t* GetFileKey() const { return ZeroEventBlock16(); }
  virtual bool IsNewFile() const { return false; }
  virtual uint32_t GetIntegrityLevel() const { return 0; }
  // --- Mail ---
  virtual const std::u16string& GetMailMessageId() const { return EmptyEventText(); }
  virtual uint32_t GetMailDirection() const { return 0; }
  virtual const std::u16string& GetMailFrom() const { return EmptyEventText(); }
  virtual const std::u16string& GetMailTo() const { return EmptyEventText(); }
  virtual const std::u16string& GetMailSubject() const { return EmptyEventText(); }
  virtual uint64_t GetMailSendDate() const { return 0; }
  virtual uint64_t GetMailReceiveDate() const { return 0; }
  virtual const std::u16string& GetMailAttachmentName() const { return EmptyEventText(); }
  virtual const uint8_t* GetMailBodyData() const { return nullptr; }
  virtual uint32_t GetMailBodySize() const { return 0; }
  virtual const std::u16string& GetMailBodyMd5() const { return EmptyEventText(); }
  // --- Logons, services and directory accounts ---
  virtual uint64_t GetLogonId() const { return 0; }
  virtual const std::u16string& GetTargetSid() const { return EmptyEventText(); }
  virtual const std::u16string& GetTargetAccountName() const { return EmptyEventText(); }
  virtual const std::u16string& GetTargetDomain() const { return EmptyEventText(); }
  virtual const std::u16string& GetServiceName() const { return EmptyEventText(); }
  virtual const std::u16string& GetServiceCommandLine() const { return EmptyEventText(); }
  virtual const std::u16string& GetServiceAccount() const { return EmptyEventText(); }
  virtual uint32_t GetServiceType() const { return 0; }
  virtual uint32_t GetServiceStart() const { return 0; }
  virtual const std::u16string& GetClientMachineIp() const { return EmptyEventText(); }
  virtual const std::u16string& GetSamAccountName() const { return EmptyEventText(); }
  virtual const std::u16string& GetUserDisplayName() const { return EmptyEventText(); }
  virtual const std::u16string& GetUserPrincipalName() const { return EmptyEventText(); }
  virtual const std::u16string& GetUserHomeDirectory() const { return EmptyEventText(); }
  virtual const std::u16string& GetUserHomeDrive() const { return EmptyEventText(); }
  virtual const std::u16string& GetUserScriptPath() const { return EmptyEventText(); }
  virtual const std::u16string& GetUserProfilePath() const { return EmptyEventText(); }
  virtual uint32_t GetPrimaryGroupId() const { return 0; }
  virtual uint32_t GetOldUacValue() const { return 0; }
  virtual uint32_t GetNewUacValue() const { return 0; }
  // --- Remediation ---
  virtual int32_t GetRemediationActionId() const { return -1; }
  virtual uint32_t GetRemediationResult() const { return 0; }
  virtual const RemediationActionParams* GetRemediationActionParams() const { return nullptr; }
  // --- Logon attempts, logons, tasks and WMI objects ---
  virtual std::u16string GetLoginAttemptRemoteMachine() const { return {}; }
  virtual std::u16string GetLoginAttemptUser() const { return {}; }
  virtual std::u16string GetLoginAttemptDomain() const { return {}; }
  virtual std::u16string GetLoginAttemptRemoteUser() const { return {}; }
  virtual std::u16string GetLoginAttemptRemoteDomain() const { return {}; }
  virtual std::u16string GetLoginAttemptProcess() const { return {}; }
  virtual uint64_t GetLoginAttemptProcessId() const { return 0; }
  virtual std::u16string GetLoginAttemptGuid() const { return {}; }
  virtual std::u16string GetLoginAttemptSecondGuid() const { return {}; }
  virtual std::u16string GetLoginAttemptRemotePort() const { return {}; }
  virtual std::u16string GetLoginDomainName() const { return {}; }
  virtual uint32_t GetLogonTypeValue() const { return 0; }
  virtual std::u16string GetAuthType() const { return {}; }
  virtual bool IsLogonLocal() const { return false; }
  virtual std::u16string GetLogonPort() const { return {}; }
  virtual std::u16string GetTaskName() const { return {}; }
  virtual std::u16string GetTaskContent() const { return {}; }
  virtual uint32_t GetTaskOperationType() const { return 0; }
  virtual std::u16string GetWmiMachineName() const { return {}; }
  virtual std::u16string GetPrivilegeList() const { return {}; }
  virtual uint32_t GetWmiProcessId() const { return 0; }
  virtual uint32_t GetWmiOperationCode() const { return 0; }
  virtual std::u16string GetWmiUser() const { return {}; }
  virtual std::u16string GetWmiObjectName() const { return {}; }
  // --- Behaviour record fingerprints ---
  virtual uint16_t GetFingerprintCount() const { return 0; }
  virtual const std::u16string& GetJa4Fingerprint() const { return EmptyEventText(); }
  virtual const std::u16string& GetJa4sFingerprint() const { return EmptyEventText(); }
  // --- Attack types ---
  virtual uint32_t GetAttackType() const { return 0; }
  virtual uint32_t GetSubAttackType() const { return 0; }

  // Reads the notification's values into the event; the base reads nothing.
  virtual void FillFromNotification(HostNotification* notification, uint32_t code);

  // The binary event stream: the base fields, then what a class adds.
  virtual void Serialize(EventWriteStream& stream) const;
  // Reads what Serialize wrote. False, with the event unchanged, when the
  // stream is short or malformed.
  virtual bool Deserialize(EventReadStream& stream);

  // --- Setters used by the fills, the operation records and the controller ---
  // The image path and its canonical form (for the event's user token).
  void SetPath(std::u16string_view path);
  // The target path and its canonical form (registry targets kept as given).
  void SetTargetPath(std::u16string_view path);
  // The command line, for the operation types that carry one (trailing
  // blanks removed); refused with a trace for the others.
  void SetCommandLine(std::u16string_view commandLine);
  // The second process, for the operation types that have one.
  void SetTargetProcessKey(uint64_t key);
  // Stores the target process key whatever the operation type (the
  // operation records' own id of the second process).
  void SetRecordId(uint64_t id) { m_targetProcessKey = id; }
  // The same for the second key (the target thread key): a process creation
  // rebuilt from the history keeps its parent's uid there.
  void SetRecordSecondKey(uint64_t key) { m_targetThreadKey = key; }
  void SetTargetThreadKey(uint64_t key);
  // Keeps an impersonation duplicate of the token when none is kept yet.
  void SetUserToken(Os::HANDLE token);

  // The user token: the kept one, else the process information entry's
  // (acquired once); null without either. Owned by the event.
  Os::HANDLE GetUserToken();
  Os::HANDLE GetTargetUserToken();
  bool UpdateUserToken(uint64_t processKey, Os::HANDLE token);
  void RegisterUserToken(uint64_t processKey, Os::HANDLE token);

  // DOMAIN\user of the acting process: "NT AUTHORITY\SYSTEM" for process 4,
  // "<unknown>\<unknown>" when no source knows, empty for process key 0.
  const std::u16string& GetUserName();
  // Whether GetUserName's answer stays the same text for the event's life:
  // the System process's, or a known user kept in the event (an unknown
  // user is asked for again on the next call).
  bool IsUserNameSettled() const;

  bool HasRegistryTarget() const;
  // The key under which like events are recognised: the operation type
  // (2 counted as 1) as "%f", the canonical image path and the canonical
  // target path, upper-cased.
  void GetIdentityKey(std::u16string& key) const;

  // Whether the file of that content was written from another machine,
  // asked of the process history once per event (unless forced); a remote
  // writer's address, host and user are copied into the event.
  bool ResolveRemoteWriter(std::span<const uint8_t, 16> md5, FileRecord* record, bool force);
  bool ResolveRemoteWriterForRecord(std::span<const uint8_t, 16> md5, std::u16string_view path, PathRecord* record,
                                    bool force);

  // One diagnostic line for a new event (verbose level).
  void TraceSummary(uint32_t code) const;

  // --- Base fields ---
  const std::u16string& GetImagePath() const { return m_imagePath; }
  const std::u16string& GetCanonicalImagePath() const { return m_canonicalImagePath; }
  uint64_t GetProcessKey() const { return m_processKey; }
  void SetProcessKey(uint64_t key) { m_processKey = key; }
  uint64_t GetThreadKey() const { return m_threadKey; }
  void SetThreadKey(uint64_t key) { m_threadKey = key; }
  uint8_t GetTransactionFlag() const { return m_transactionFlag; }
  void SetTransactionFlag(uint8_t flag) { m_transactionFlag = flag; }
  const std::u16string& GetCommandLine() const { return m_commandLine; }
  int32_t GetSampleNotificationFormat() const { return m_sampleNotificationFormat; }
  void SetSampleNotificationFormat(int32_t format) { m_sampleNotificationFormat = format; }
  const std::u16string& GetRemoteAddress() const { return m_remoteAddress; }
  void SetRemoteAddress(std::u16string_view address) { m_remoteAddress = address; }
  uint32_t GetOperationId() const { return m_operationId; }
  void SetOperationId(uint32_t id) { m_operationId = id; }
  uint32_t GetOperationType() const { return m_operationType; }
  void SetOperationType(uint32_t type) { m_operationType = type; }
  const std::u16string& GetSecondaryPath() const { return m_secondaryPath; }
  const std::u16string& GetCanonicalSecondaryPath() const { return m_canonicalSecondaryPath; }
  const std::u16string& GetTargetPath() const { return m_targetPath; }
  const std::u16string& GetCanonicalTargetPath() const { return m_canonicalTargetPath; }
  uint64_t GetTargetProcessKey() const { return m_targetProcessKey; }
  uint64_t GetTargetThreadKey() const { return m_targetThreadKey; }
  uint64_t GetAuthorizationId() const { return m_authorizationId; }
  // Written only while it is 0.
  void SetAuthorizationId(uint64_t id);
  int32_t GetSessionId() const { return m_sessionId; }
  void SetSessionId(int32_t id) { m_sessionId = id; }
  uint64_t GetEventId() const { return m_eventId; }
  void SetEventId(uint64_t id) { m_eventId = id; }
  bool IsExcluded() const { return m_excluded != 0; }
  void SetExcluded(bool excluded) { m_excluded = excluded ? 1 : 0; }
  // The engine's request that the controller answer a pre-analysis itself.
  // No notification value of the engine carries it: it stays clear unless
  // set here.
  bool IsAnswerNow() const { return m_answerNow != 0; }
  void SetAnswerNow(bool answerNow) { m_answerNow = answerNow ? 1 : 0; }
  uint32_t GetActionCode() const { return m_actionCode; }
  void SetActionCode(uint32_t code) { m_actionCode = code; }
  const std::u16string& GetRemoteHostName() const { return m_remoteHostName; }
  void SetRemoteHostName(std::u16string_view host) { m_remoteHostName = host; }
  const std::u16string& GetRemoteUser() const { return m_remoteUser; }
  void SetRemoteUser(std::u16string_view user) { m_remoteUser = user; }
  const std::u16string& GetRelatedText() const { return m_relatedText; }
  bool IsRemoteWriterResolved() const { return m_remoteWriterResolved != 0; }
  bool IsPathRecordRemoteWriterResolved() const { return m_pathRecordRemoteWriterResolved != 0; }
  // Some classes take the user text from the notification.
  void SetUserNameText(std::u16string_view user) { m_userName = user; }

 protected:
  // The fields of the base stream, read apart so that a class can commit
  // its own and the base's together once the whole stream has been read.
  struct BaseStreamFields {
    std::u16string imagePath, canonicalImagePath;
    uint64_t processKey = 0, threadKey = 0;
    uint8_t transactionFlag = 0;
    std::u16string commandLine;
    int32_t sampleNotificationFormat = -1;
    std::u16string remoteAddress;
    uint32_t operationId = 0, operationType = kOperationLast;
    std::u16string secondaryPath, canonicalSecondaryPath, targetPath, canonicalTargetPath;
    uint64_t targetProcessKey = 0, targetThreadKey = 0;
    uint8_t excluded = 0;
    std::u16string remoteHostName, relatedText;
    uint8_t remoteWriterResolved = 0, pathRecordRemoteWriterResolved = 0;
  };
  // `fields` starts from the event's own values (a text of count 0 keeps
  // its value).
  BaseStreamFields CurrentBaseStreamFields() const;
  static bool ReadBaseStreamFields(EventReadStream& stream, BaseStreamFields& fields);
  void ApplyBaseStreamFields(BaseStreamFields&& fields);

  // The secondary path and its canonical form.
  void SetSecondaryPath(std::u16string_view path);
  // The target thread as it stands, for classes whose own rules say when
  // they take one.
  void StoreTargetThreadKey(uint64_t key) { m_targetThreadKey = key; }

 private:
  // Canonicalize of the module's canonizer; empty without one.
  std::u16string CanonicalFor(std::u16string_view path);

  std::u16string m_imagePath;
  std::u16string m_canonicalImagePath;
  uint64_t m_processKey = 0;
  uint64_t m_threadKey = 0;
  std::u16string m_userName;
  uint8_t m_transactionFlag = 0;
  std::u16string m_commandLine;
  int32_t m_sampleNotificationFormat = -1;
  ProcessUserEntry* m_processInfo = nullptr;
  ProcessUserEntry* m_targetProcessInfo = nullptr;
  Os::HANDLE m_userToken = nullptr;
  std::u16string m_remoteAddress;
  uint32_t m_operationId = 0;
  uint32_t m_operationType = kOperationLast;
  std::u16string m_secondaryPath;
  std::u16string m_canonicalSecondaryPath;
  std::u16string m_targetPath;
  std::u16string m_canonicalTargetPath;
  uint64_t m_targetProcessKey = 0;
  uint64_t m_targetThreadKey = 0;
  uint64_t m_authorizationId = 0;
  int32_t m_sessionId = -1;
  uint64_t m_eventId = 0;
  uint8_t m_excluded = 0;
  uint8_t m_answerNow = 0;
  uint32_t m_actionCode = 0;
  std::u16string m_remoteHostName;
  std::u16string m_remoteUser;
  std::u16string m_relatedText;
  uint8_t m_remoteWriterResolved = 0;
  uint8_t m_pathRecordRemoteWriterResolved = 0;
};

// The value as "%f" (one becomes "1.000000").
std::u16string FormatDouble(double value);

// The notification's text value `name` into `text`: the GetValue status
// when the value cannot be read, 0x80000000 when it is not a text (type 1),
// else the status, with the text taken up to its NUL and never past the
// value's size. The value is always given back.
uint32_t ReadNotificationText(HostNotification* notification, const char16_t* name, std::u16string& text);

}  // namespace Vexo::Controller
