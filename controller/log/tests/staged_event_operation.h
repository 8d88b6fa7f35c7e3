// An operation around an event whose values a test sets directly, for the
// writers of the single-event line kinds, and a process source that knows
// every process's uid.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_seams.h"
#include "controller/operations/operation_info.h"
#include "record_line_test_support.h"

namespace LogTest {

// Holds every value a StagedEvent getter returns, grouped by line kind. A default-built set
// answers zero or empty for almost everything, so a test fills in only the fields its line kind
// reads.
struct StagedValues {
  // URL events.
  std::u16string url;
  uint16_t malwareType = 0;
  uint16_t urlCategory = 0;
  // Sixteen zero bytes by default; GetMd5 hands out a pointer into this array, which stays valid
  // only as long as the event.
  std::array<uint8_t, 16> md5{};
  // IOC and intrusion reports.
  std::u16string iocMatch;
  uint32_t matchCounter = 0;
  uint32_t action = 0;
  std::u16string sourceAddress;
  std::u16string destinationAddress;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  std::u16string sourceMac;
  std::u16string destinationMac;
  uint32_t transportProtocol = 0;
  uint32_t attackType = 0;
  uint32_t subAttackType = 0;
  // Devices.
  uint32_t deviceType = 0;
  bool deviceDenied = false;
  std::u16string devicePath;
  std::u16string deviceUniqueId;
  std::u16string deviceClassName;
  std::u16string deviceDescription;
  std::u16string deviceManufacturer;
  // Logon sessions.
  int32_t loginActionType = -1;
  uint32_t loginType = 0;
  // Defaults to all bits set rather than 0.
  uint32_t loginResultCode = 0xFFFFFFFF;
  std::u16string loginDomain;
  std::u16string loginUser;
  bool loginInteractive = false;
  std::u16string loginRemoteMachine;
  std::u16string loginRemoteMachineIp;
  uint16_t loginRemotePort = 0;
  // WMI activity.
  uint64_t wmiTimestamp = 0;
  std::u16string wmiName;
  std::u16string wmiFilterName;
  std::u16string wmiConsumerName;
  std::u16string wmiQuery;
  bool wmiLocal = false;
  std::u16string wmiOperation;
  // Held as 64 bits, while the other WMI process id in the accounts group is 32 bits.
  uint64_t wmiClientProcessId = 0;
  std::u16string clientMachineIp;
  // Accounts and filtering.
  std::u16string accountName;
  std::u16string accountDomain;
  std::u16string accountSid;
  std::u16string accountStatus;
  std::u16string targetAccountName;
  std::u16string targetDomain;
  uint32_t accountOperationType = 0;
  uint32_t accountClass = 0;
  // A 32-bit id, separate from the 64-bit wmiClientProcessId above.
  uint32_t wmiProcessId = 0;
  uint32_t wmiOperationCode = 0;
  std::u16string wmiUser;
  std::u16string wmiObjectName;
  // Logon attempts.
  std::u16string attemptRemoteDomain;
  std::u16string attemptRemoteUser;
  // The attempt's remote port is text, unlike loginRemotePort, which is a 16-bit number.
  std::u16string attemptRemotePort;
  std::u16string attemptDomain;
  std::u16string attemptUser;
  std::u16string attemptProcess;
  std::u16string attemptRemoteMachine;
  // Service installations.
  std::u16string serviceName;
  std::u16string serviceCommandLine;
  std::u16string serviceAccount;
  uint32_t serviceType = 0;
  uint32_t serviceStart = 0;
  bool accountLocal = false;
  // Tasks and privileged logons.
  std::u16string taskName;
  std::u16string taskContent;
  std::u16string machineName;
  std::u16string authType;
  std::u16string privilegeList;
  uint32_t logonType = 0;
  uint32_t taskOperationType = 0;
  bool logonLocal = false;
  // WMI scripts and group changes.
  std::u16string wmiFileName;
  std::u16string groupName;
  std::u16string memberSid;
  std::u16string memberFullName;
  // AMSI scans and injector commands.
  std::u16string amsiAppName;
  std::u16string amsiProcessPath;
  std::u16string amsiContentName;
  std::u16string amsiContent;
  std::u16string cmdCommand;
  // Uploads of the remote-file service.
  uint32_t srfOrigin = 0;
  // The remote-file service's hashes are kept as text, unlike the 16-byte md5 array of URL events.
  std::u16string srfInnerMd5;
  std::u16string srfPacketMd5;
  uint32_t srfResult = 0;
};

// An event whose overridden getters each return the matching field of `v`. Some return copies and
// some return references into `v`; a reference stays valid only while the event lives and that
// field is not reassigned. Because `v` is public, a test can change values after construction
// through StagedOperation::Event().
class StagedEvent final : public Vexo::Controller::CEventBase {
 public:
  // The values are taken by value and moved in, so the caller's set is not shared with the event.
  explicit StagedEvent(StagedValues values) : v(std::move(values)) {}
  // The second path (a renamed file's former name).
  using CEventBase::SetSecondaryPath;
  // The canonical image and target paths, as a fill with a canonizer makes
  // them (without one the event keeps none).
  void SetCanonicalPaths(std::u16string_view image, std::u16string_view target) {
    // The method reads the current base fields, replaces only the two canonical paths and applies
    // them back, so every other base field keeps its value.
    BaseStreamFields fields = CurrentBaseStreamFields();
    fields.canonicalImagePath = image;
    fields.canonicalTargetPath = target;
    ApplyBaseStreamFields(std::move(fields));
  }
  const uint8_t* GetMd5() const override { return v.md5.data(); }
  const std::u16string& GetUrl() const override { return v.url; }
  uint16_t GetMalwareType() const override { return v.malwareType; }
  uint16_t GetUrlCategory() const override { return v.urlCategory; }
  const std::u16string& GetIocMatch() const override { return v.iocMatch; }
  uint32_t GetMatchCounter() const override { return v.matchCounter; }
  uint32_t GetFirewallAction() const override { return v.action; }
  const std::u16string& GetSourceAddress() const override { return v.sourceAddress; }
  const std::u16string& GetDestinationAddress() const override { return v.destinationAddress; }
  uint16_t GetSourcePort() const override { return v.sourcePort; }
  uint16_t GetDestinationPort() const override { return v.destinationPort; }
  const std::u16string& GetSourceMac() const override { return v.sourceMac; }
  const std::u16string& GetDestinationMac() const override { return v.destinationMac; }
  uint32_t GetTransportProtocol() const override { return v.transportProtocol; }
  uint32_t GetAttackType() const override { return v.attackType; }
  uint32_t GetSubAttackType() const override { return v.subAttackType; }
  uint32_t GetDeviceType() const override { return v.deviceType; }
  bool IsDeviceDenied() const override { return v.deviceDenied; }
  const std::u16string& GetDevicePath() const override { return v.devicePath; }
  const std::u16string& GetDeviceUniqueId() const override { return v.deviceUniqueId; }
  const std::u16string& GetDeviceClassName() const override { return v.deviceClassName; }
  const std::u16string& GetDeviceDescription() const override { return v.deviceDescription; }
  const std::u16string& GetDeviceManufacturer() const override { return v.deviceManufacturer; }
  int32_t GetLoginActionType() const override { return v.loginActionType; }
  uint32_t GetLoginType() const override { return v.loginType; }
  uint32_t GetLoginResultCode() const override { return v.loginResultCode; }
  const std::u16string& GetLoginDomain() const override { return v.loginDomain; }
  const std::u16string& GetLoginUser() const override { return v.loginUser; }
  bool IsLoginInteractive() const override { return v.loginInteractive; }
  const std::u16string& GetLoginRemoteMachine() const override { return v.loginRemoteMachine; }
  const std::u16string& GetLoginRemoteMachineIp() const override { return v.loginRemoteMachineIp; }
  uint16_t GetLoginRemotePort() const override { return v.loginRemotePort; }
  uint64_t GetWmiTimestamp() const override { return v.wmiTimestamp; }
  const std::u16string& GetWmiName() const override { return v.wmiName; }
  const std::u16string& GetWmiFilterName() const override { return v.wmiFilterName; }
  const std::u16string& GetWmiConsumerName() const override { return v.wmiConsumerName; }
  const std::u16string& GetWmiQuery() const override { return v.wmiQuery; }
  bool IsWmiLocal() const override { return v.wmiLocal; }
  const std::u16string& GetWmiOperation() const override { return v.wmiOperation; }
  uint64_t GetWmiClientProcessId() const override { return v.wmiClientProcessId; }
  const std::u16string& GetClientMachineIp() const override { return v.clientMachineIp; }
  std::u16string GetAccountName() const override { return v.accountName; }
  std::u16string GetAccountDomain() const override { return v.accountDomain; }
  std::u16string GetAccountSid() const override { return v.accountSid; }
  std::u16string GetAccountStatus() const override { return v.accountStatus; }
  const std::u16string& GetTargetAccountName() const override { return v.targetAccountName; }
  const std::u16string& GetTargetDomain() const override { return v.targetDomain; }
  uint32_t GetAccountOperationType() const override { return v.accountOperationType; }
  // This and SetAccountClass are the only setters overridden; they write into `v`, so the matching
  // getter afterwards returns the value set.
  void SetAccountOperationType(uint32_t type) override { v.accountOperationType = type; }
  uint32_t GetAccountClass() const override { return v.accountClass; }
  void SetAccountClass(uint32_t accountClass) override { v.accountClass = accountClass; }
  uint32_t GetWmiProcessId() const override { return v.wmiProcessId; }
  uint32_t GetWmiOperationCode() const override { return v.wmiOperationCode; }
  std::u16string GetWmiUser() const override { return v.wmiUser; }
  std::u16string GetWmiObjectName() const override { return v.wmiObjectName; }
  std::u16string GetLoginAttemptRemoteDomain() const override { return v.attemptRemoteDomain; }
  std::u16string GetLoginAttemptRemoteUser() const override { return v.attemptRemoteUser; }
  std::u16string GetLoginAttemptRemotePort() const override { return v.attemptRemotePort; }
  std::u16string GetLoginAttemptDomain() const override { return v.attemptDomain; }
  std::u16string GetLoginAttemptUser() const override { return v.attemptUser; }
  std::u16string GetLoginAttemptProcess() const override { return v.attemptProcess; }
  std::u16string GetLoginAttemptRemoteMachine() const override { return v.attemptRemoteMachine; }
  const std::u16string& GetServiceName() const override { return v.serviceName; }
  const std::u16string& GetServiceCommandLine() const override { return v.serviceCommandLine; }
  const std::u16string& GetServiceAccount() const override { return v.serviceAccount; }
  uint32_t GetServiceType() const override { return v.serviceType; }
  uint32_t GetServiceStart() const override { return v.serviceStart; }
  bool IsAccountLocal() const override { return v.accountLocal; }
  std::u16string GetTaskName() const override { return v.taskName; }
  std::u16string GetTaskContent() const override { return v.taskContent; }
  std::u16string GetWmiMachineName() const override { return v.machineName; }
  std::u16string GetAuthType() const override { return v.authType; }
  std::u16string GetPrivilegeList() const override { return v.privilegeList; }
  uint32_t GetLogonTypeValue() const override { return v.logonType; }
  uint32_t GetTaskOperationType() const override { return v.taskOperationType; }
  bool IsLogonLocal() const override { return v.logonLocal; }
  const std::u16string& GetWmiFileName() const override { return v.wmiFileName; }
  std::u16string GetGroupName() const override { return v.groupName; }
  std::u16string GetMemberSid() const override { return v.memberSid; }
  std::u16string GetMemberFullName() const override { return v.memberFullName; }
  const std::u16string& GetAmsiAppName() const override { return v.amsiAppName; }
  const std::u16string& GetAmsiProcessPath() const override { return v.amsiProcessPath; }
  const std::u16string& GetAmsiContentName() const override { return v.amsiContentName; }
  const std::u16string& GetAmsiContent() const override { return v.amsiContent; }
  const std::u16string& GetCmdCommand() const override { return v.cmdCommand; }
  uint32_t GetSrfOrigin() const override { return v.srfOrigin; }
  const std::u16string& GetSrfInnerMd5() const override { return v.srfInnerMd5; }
  const std::u16string& GetSrfPacketMd5() const override { return v.srfPacketMd5; }
  uint32_t GetSrfResult() const override { return v.srfResult; }

  // Public so that tests can restage values on an existing event.
  StagedValues v;
};

// The operation of a staged event: type, event id, acting process 0x51
// (thread 77, session 3), user PC\alice, its image's canonical path and MD5
// set, so that every operation-side field of a line is known.
class StagedOperation final : public Vexo::Controller::COperationInfoBase {
 public:
  // The same process key is set on the event in the constructor, and UidOnlySources maps it to uid
  // 0x51 + 1000 = 1081.
  static constexpr uint64_t kProcess = 0x51;
  // The same text the constructor sets as a UTF-16 literal, kept here as a narrow string so tests
  // can compare line fields against it.
  static constexpr char kProcessMd5[] = "0123456789abcdef0123456789abcdef";
  static constexpr char kProcessPath[] = "3|PROGRAMFILES|\\Tools\\t;1.exe";

  // The event is fully configured before AdoptEvent moves it into the operation; after the move
  // the local pointer is empty, so no setter may follow it. The process MD5 and path are set on
  // the operation itself.
  StagedOperation(uint32_t type, uint64_t eventId, StagedValues values) : COperationInfoBase(eventId, true, true) {
    auto event = std::make_unique<StagedEvent>(std::move(values));
    event->SetOperationType(type);
    event->SetEventId(eventId);
    event->SetProcessKey(kProcess);
    event->SetThreadKey(77);
    event->SetSessionId(3);
    event->SetUserNameText(u"PC\\alice");
    // From here on the operation owns the event, and GetEvent returns it.
    AdoptEvent(std::move(event));
    SetProcessMd5Text(u"0123456789abcdef0123456789abcdef");
    SetCanonicalProcessPath(u"3|PROGRAMFILES|\\Tools\\t;1.exe");
    // Staged as the controller hands an allowed operation to the writers:
    // answered with result code 0 (a new operation's is 26, undefined).
    SetLogAction(0);
  }
  // The cast holds because the constructor adopts a StagedEvent, and it relies on GetEvent still
  // returning that same event.
  StagedEvent& Event() { return static_cast<StagedEvent&>(*GetEvent()); }
  // The decoration kept for the event (";": none) and its flag.
  std::u16string GetDecorationText() override { return decoration; }
  uint32_t GetDecorationMode() override { return decorationFlag; }

  // Public, so a test can give the operation a decoration and flag before writing its line.
  std::u16string decoration = u";";
  uint32_t decorationFlag = 0;
};

// Knows the uid of every process: its key + 1000.
class UidOnlySources final : public Vexo::Controller::ProcessSessionSources {
 public:
  // Installs itself as the process session source and remembers the one it replaced; the
  // destructor puts that one back. Instances therefore have to be destroyed in reverse order of
  // construction.
  UidOnlySources() { m_previous = Vexo::Controller::InstallProcessSessionSources(this); }
  ~UidOnlySources() override { Vexo::Controller::InstallProcessSessionSources(m_previous); }
  // Always reports a uid cache, so callers go on to ResolveProcessUid.
  bool HasUidCache() override { return true; }
  // The uid is the key plus 1000, for example 0x51 gives 1081.
  uint64_t ResolveProcessUid(uint64_t processId) override { return processId + 1000; }

 private:
  Vexo::Controller::ProcessSessionSources* m_previous = nullptr;
};

// The staged operations' lines, at an agent version whose lines carry the
// session block (so history value 77, tree id 0 and short id 3 show).
class StagedLineTestBase : public RecordLineTestBase {
 protected:
  // The version text is stored before the version flag cache and the session block version are
  // reset, so the next read of either is worked out from this value rather than from a cached one.
  void SetUp() override {
    RecordLineTestBase::SetUp();
    store->Set<std::u16string>(0x01012019, u"03.21.00.0001");
    Vexo::Controller::VersionFlagCache::ResetForTesting();
    Vexo::Controller::ResetSessionBlockVersionForTesting();
  }
  void TearDown() override {
    // The session block version is reset before the base TearDown, so the next test does not start
    // with this fixture's version.
    Vexo::Controller::ResetSessionBlockVersionForTesting();
    RecordLineTestBase::TearDown();
  }

  // Adopts a new StagedOperation into a VexoPtr; every staged operation has event id 41 unless a
  // test passes another.
  static VexoPtr<StagedOperation> Staged(uint32_t type, StagedValues values, uint64_t eventId = 41) {
    return VexoPtr<StagedOperation>::Adopt(new StagedOperation(type, eventId, std::move(values)));
  }
  // `expected` with "{T}" as the log time and "{D}" as "date;code".
  static std::string Expand(StagedOperation& operation, std::string expected) {
    // The times come from the same GetEventDateTime and configuration service the writers use, so
    // the expanded text matches what is written for this operation.
    const Vexo::Controller::EventDateTime times =
        Vexo::Controller::GetEventDateTime(operation, Vexo::Controller::LogConfigService().get());
    Replace(expected, "{T}", std::string(times.logTime.view()));
    Replace(expected, "{D}", std::string(times.isoTime.view()) + ";" + std::to_string(times.code));
    return expected;
  }
  static void Replace(std::string& text, std::string_view what, const std::string& with) {
    // The search resumes after the text just inserted, so a replacement that contains the pattern
    // is not scanned again. For example, replacing "{T}" with "x" in "{T};{T}" gives "x;x".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  }
  // A count other than one is recorded as a failure; the method still returns the first line's
  // text, or an empty string when no line was written.
  std::string OnlyLineText() const {
    const auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0].text;
  }

  // Built with the fixture, so every test of a derived fixture resolves uids through it, and the
  // previous source comes back when the fixture is destroyed.
  UidOnlySources uids;
};

}  // namespace LogTest
