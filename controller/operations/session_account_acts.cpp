// The acts of session logins (remote-desktop attacks and intrusions, the
// logon map, the session-id table), of files and keys in autorun places, of
// files copied outside, of attacks on the product, of application control
// and of DNS tunnelling; and the account identities the logins are counted
// under.
#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "controller/events/event_app_control.h"
#include "controller/events/event_base.h"
#include "controller/operations/account_identity.h"
#include "controller/operations/act_services.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/report_act_support.h"
#include "controller/operations/spooler_driver_install.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/files/account_names.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

// Logon types compared with the event's login type; only these two are entered into the logon map.
constexpr uint32_t kSessionLogonNetwork = 3;
constexpr uint32_t kSessionLogonRemoteInteractive = 10;
constexpr uint32_t kSessionLoginFailedUncounted = 0xFFFFFFFF;  // result code -1
// Detection ids for a remote-desktop intrusion and attack, both raised with classification 20;
// response 23 is asked of the tracker to block sources.
constexpr uint32_t kSessionDetectionRdpIntrusion = 0x01E7E944;
constexpr uint32_t kSessionDetectionRdpAttack = 0x01E7E941;
constexpr uint32_t kSessionClassificationRemoteLogin = 20;
constexpr uint32_t kSessionResponseBlockSources = 23;
constexpr uint32_t kSessionSessionKeyOfLogins = 0xFFFFFFFF;  // login events keep the default session id

// Written over the operation's process and object paths and MD5 texts when an RDP detection is
// raised, so both carry this identity.
constexpr PseudoFile kSessionRdpIntrusion = {u"3|Malicious Network Rdp Intrusion", u"702dca0ae75cbc3caa9be45cb6b3804b",
                                             u"", u""};
constexpr PseudoFile kSessionRdpAttack = {u"3|Malicious Network Rdp Attack", u"00c1071691882cbf58bb385784f6c54a", u"",
                                          u""};

// A pre-open whose mask is unknown (-1), or has neither bit 0x2 nor 0x4 set, is not handled as an
// autorun file.
constexpr int32_t kSessionAccessMaskUnknown = -1;
constexpr uint32_t kSessionAccessWriteBits = 0x2 | 0x4;
constexpr uint32_t kSessionDetectionAutorunFile = 0x0190E882;
constexpr uint8_t kSessionDetectionActionBlock = 1;
constexpr uint8_t kSessionDetectionActionNotify = 2;

// The exact access item an open must carry to be followed as copied outside; any other value ends
// the fill with 0.
constexpr uint32_t kSessionAccessGenericRead = 0x120089;
// Only removable and remote drives are followed; a no-root-directory answer is asked once more
// with the event's user token.
constexpr uint32_t kSessionDriveNoRootDir = 1;
constexpr uint32_t kSessionDriveRemovable = 2;
constexpr uint32_t kSessionDriveRemote = 4;

// Action codes that make an attack on the product handled; all others fail with kSessionFailed.
constexpr uint32_t kSessionAttackTypeTerminate = 13;
constexpr uint32_t kSessionAttackTypeInject = 21;
constexpr uint32_t kSessionFailed = 0x80000000;

// One row per application-control source id; the detection id depends on whether the event carries
// an MD5 or SHA-256.
struct SessionAppControlRow {
  uint32_t code;
  uint32_t detectionWithHash;
  uint32_t detectionWithout;
  uint32_t classification;
};
constexpr SessionAppControlRow kSessionAppControlRows[] = {
    {3020, 0x01912368, 0x0191236A, 17},
    {3021, 0x0191236B, 0x0191236C, 18},
};

// Each subkey names a stored identity whose first own subkey is the account SID text.
constexpr char16_t kSessionStoredIdentitiesKey[] = u"S-1-5-18\\Software\\Microsoft\\IdentityCRL\\StoredIdentities";
constexpr size_t kSessionLongestSidName = 100;
// The name GetAccountNameFromSidText gives a SID it cannot resolve; such identities are not kept.
constexpr char16_t kSessionUnknownAccountName[] = u"<unknown>\\<unknown>";

// Orders identities without regard to case, so a look-up finds an identity whatever its case, and
// one entry is kept per case-folded name.
struct SessionNoCaseLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return ProcessLocale::CompareNoCase(a, b) < 0;
  }
};

struct SessionStoredIdentities {
  std::shared_mutex lock;
  std::map<std::u16string, std::u16string, SessionNoCaseLess> accounts;
};

SessionStoredIdentities& SessionTheStoredIdentities() {
  static SessionStoredIdentities identities;
  return identities;
}

// The name of subkey `index` of an open key; empty past the last.
std::u16string SessionSubKeyName(Os::HKEY key, Os::DWORD index, size_t longest) {
  // One extra character holds the terminator RegEnumKeyW writes, and the string is then cut there.
  // Any failure, including an index past the last subkey, gives an empty name, which callers take
  // as the end.
  std::u16string name(longest + 1, u'\0');
  if (Os::RegEnumKeyW(key, index, name.data(), static_cast<Os::DWORD>(name.size())) != Os::ERROR_SUCCESS) return {};
  name.resize(std::char_traits<char16_t>::length(name.c_str()));
  return name;
}

// Only the size of the returned string matters: it carries the longest subkey name length.
std::u16string SessionLongestSubKeyName(Os::HKEY key) {
  Os::DWORD longest = 0;
  Os::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
  return std::u16string(longest, u'\0');
}

void SessionApplyPseudoProcess(COperationInfoBase& operation, const PseudoFile& pseudo) {
  operation.SetCanonicalObjectPath(pseudo.path);
  operation.SetCanonicalProcessPath(pseudo.path);
  operation.SetObjectMd5Text(pseudo.md5);
  operation.SetProcessMd5Text(pseudo.md5);
}

// Only a login action 0 with logon type 10 from a non-empty, non-local address is checked, and
// only when a tracker exists with a nonzero mode. A result of 0 goes to CountWrongLogin, whose
// nonzero answer becomes the log action of an intrusion detection. Other results are recorded
// unless the source is allowed or the result is the uncounted -1. A nonzero
// RecordConnectionAttempt blocks the source, and the attack detection follows only when no
// response was raised yet and the block response applies.
void SessionCheckRemoteDesktopLogin(COperationInfoBase& operation, const CEventBase& event,
                                    const std::u16string& address) {
  NetworkAttackTrackerPort* tracker = TheActServices().NetworkAttackTracker();
  if (event.GetLoginActionType() != 0 || event.GetLoginType() != kSessionLogonRemoteInteractive || tracker == nullptr ||
      tracker->Mode() == 0 || address.empty() || IsLocalNetworkAddress(address)) {
    return;
  }
  const std::u16string name = GetIdentityUserName(operation);
  const uint64_t key = HashPathKey(name);
  const int64_t now = ActUnixSeconds();
  const uint32_t result = event.GetLoginResultCode();
  if (result == 0) {
    const uint32_t intrusion = tracker->CountWrongLogin(name, address, key);
    if (intrusion == 0) return;
    operation.SetDetection(kSessionDetectionRdpIntrusion, kSessionClassificationRemoteLogin);
    operation.SetLogAction(intrusion);
    TakeRecordLogState(operation);
    SessionApplyPseudoProcess(operation, kSessionRdpIntrusion);
    return;
  }
  if (tracker->IsAllowedSource(address) || result == kSessionLoginFailedUncounted) return;
  tracker->RecordSourceLogin(key, now, name);
  if (tracker->RecordConnectionAttempt(key, name) == 0) return;
  tracker->AddBlockedSource(address);
  if (tracker->IsResponseRaised() || !tracker->ApplyResponse(kSessionResponseBlockSources)) return;
  operation.SetDetection(kSessionDetectionRdpAttack, kSessionClassificationRemoteLogin);
  // Log action 0x20 in tracker mode 2, otherwise 9.
  operation.SetLogAction(tracker->Mode() == 2 ? 0x20 : 9);
  TakeRecordLogState(operation);
  SessionApplyPseudoProcess(operation, kSessionRdpAttack);
}

// Handled (0) only when the autorun-file detection's configured action equals requiredAction.
// FillAutorunFile and FillAutorunFileModified thus split events between block (1) and notify (2).
// A null event is never handled.
uint32_t SessionAutorunFileFill(COperationInfoBase& operation, uint8_t requiredAction) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNotHandled;
  if (event->GetOperationId() == kOperationIdFilePreOpen) {
    const int32_t mask = event->GetRecordItem0A();
    if (mask == kSessionAccessMaskUnknown || (static_cast<uint32_t>(mask) & kSessionAccessWriteBits) == 0)
      return kOperationNotHandled;
  }
  return TheActServices().DetectionAction(kSessionDetectionAutorunFile) == requiredAction ? 0 : kOperationNotHandled;
}

// The image path the process history gives the event's process; the
// event's image path and canonical process path follow it.
void SessionTakeHistoryImagePath(COperationInfoBase& operation, CEventBase& event) {
  HistoryProcessOfAct facts;
  if (!TheActServices().FindHistoryProcess(event.GetProcessKey(), facts)) return;
  event.SetPath(facts.imagePath);
  operation.ClearCanonicalProcessPath();
}

}  // namespace

// --- Account identities ---

void LoadStoredIdentities() {
  Os::HKEY root = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_USERS, kSessionStoredIdentitiesKey, 0, Os::KEY_READ, &root) != Os::ERROR_SUCCESS)
    return;
  const size_t longestIdentity = SessionLongestSubKeyName(root).size();
  for (Os::DWORD index = 0;; ++index) {
    const std::u16string identity = SessionSubKeyName(root, index, longestIdentity);
    // The first empty name ends the loop, whether past the last subkey or after a read failure.
    if (identity.empty()) break;
    Os::HKEY identityKey = nullptr;
    if (Os::RegOpenKeyExW(root, identity.c_str(), 0, Os::KEY_READ, &identityKey) != Os::ERROR_SUCCESS) continue;
    const std::u16string sid = SessionSubKeyName(identityKey, 0, kSessionLongestSidName);
    Os::RegCloseKey(identityKey);
    if (sid.empty()) continue;
    std::u16string name, domain;
    const std::u16string account = GetAccountNameFromSidText(sid, name, domain);
    if (account == kSessionUnknownAccountName) continue;
    SessionStoredIdentities& identities = SessionTheStoredIdentities();
    // The lock is taken per insertion, so look-ups can run between entries.
    std::unique_lock hold(identities.lock);
    identities.accounts.emplace(identity, account);
  }
  Os::RegCloseKey(root);
}

void ClearStoredIdentities() {
  SessionStoredIdentities& identities = SessionTheStoredIdentities();
  std::unique_lock hold(identities.lock);
  identities.accounts.clear();
}

// Empty when the identity is not stored.
std::u16string FindStoredIdentity(std::u16string_view identity) {
  SessionStoredIdentities& identities = SessionTheStoredIdentities();
  std::shared_lock hold(identities.lock);
  const auto found = identities.accounts.find(std::u16string(identity));
  return found != identities.accounts.end() ? found->second : std::u16string();
}

std::u16string GetIdentityUserName(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return {};
  std::u16string name;
  if (event->GetLoginDomain().empty()) name = FindStoredIdentity(event->GetLoginUser());
  if (name.empty()) {
    const std::u16string& user = event->GetLoginUser();
    const size_t slash = user.rfind(u'\\');
    name = slash == std::u16string::npos ? user : user.substr(slash + 1);
  }
  return name;
}

// Exact, case-sensitive comparison against a table built per call, since the domain SID prefix
// comes from the event. The terminal-server and remote-desktop SIDs give class 9, while the
// domain's -500 and -512 and S-1-5-32-544 give class 8. Failing those, account operation type 0
// gives 7 and 1 gives 6; any other type leaves the class unset and returns false.
bool ClassifyUserSid(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const std::u16string sid = event->GetAccountSid();
  const std::u16string domainSid = u"S-1-5-21-" + event->GetAccountDomain();
  const struct {
    std::u16string sid;
    uint32_t accountClass;
  } kWellKnown[] = {
      {u"S-1-5-14", 9},         {u"S-1-5-13", 9},         {u"S-1-5-32-555", 9},
      {domainSid + u"-500", 8}, {domainSid + u"-512", 8}, {u"S-1-5-32-544", 8},
  };
  for (const auto& row : kWellKnown) {
    if (sid == row.sid) {
      event->SetAccountClass(row.accountClass);
      return true;
    }
  }
  const uint32_t kind = event->GetAccountOperationType();
  if (kind != 0 && kind != 1) return false;
  event->SetAccountClass(kind == 0 ? 7 : 6);
  return true;
}

// --- Session logins ---

uint32_t ActSessionLogins(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  const uint32_t logonType = event->GetLoginType();
  const uint32_t result = event->GetLoginResultCode();
  const std::u16string address = event->GetLoginRemoteMachineIp();
  IdEntryMap* logons = TheIdEntryMap();
  if ((logonType == kSessionLogonNetwork || logonType == kSessionLogonRemoteInteractive) && result == 0 &&
      event->GetLogonId() != 0 && logons != nullptr) {
    logons->Put(event->GetLogonId(), LogonEntry{event->GetLoginUser(), event->GetLoginRemoteMachine(), address});
  }
  SessionCheckRemoteDesktopLogin(operation, *event, address);
  if (result == 0 && event->GetLoginActionType() == 0) {
    TheActServices().AddSessionEntry(kSessionSessionKeyOfLogins, static_cast<uint64_t>(ActUnixSeconds()));
  }
  return 0;
}

// --- Autorun places ---

uint32_t FillAutorunFile(COperationInfoBase& operation) {
  return SessionAutorunFileFill(operation, kSessionDetectionActionBlock);
}

uint32_t FillAutorunFileModified(COperationInfoBase& operation) {
  return SessionAutorunFileFill(operation, kSessionDetectionActionNotify);
}

// Resolves both records; ActAutorunKey resolves only the process record.
uint32_t ActAutorunFile(COperationInfoBase& operation) {
  operation.ResolveProcessRecord();
  operation.ResolveObjectRecord();
  return 0;
}

uint32_t ActAutorunKey(COperationInfoBase& operation) {
  operation.ResolveProcessRecord();
  return 0;
}

// --- Files copied outside ---

uint32_t FillFilesOutside(COperationInfoBase& operation) {
  NoteSpoolerDriverWrite(operation);
  CEventBase* event = operation.GetEvent();
  OperationServices& services = TheOperationServices();
  if (event == nullptr || !services.IsGlobalSwitchOn() || !services.IsBehaviourSwitchOn(u"1007") ||
      static_cast<uint32_t>(event->GetRecordItem0A()) != kSessionAccessGenericRead) {
    return 0;
  }
  ActServices& acts = TheActServices();
  uint32_t drive = acts.DriveType(event->GetTargetPath(), nullptr);
  if (drive == kSessionDriveNoRootDir) drive = acts.DriveType(event->GetTargetPath(), event->GetUserToken());
  if (drive != kSessionDriveRemovable && drive != kSessionDriveRemote) return 0;
  const uint32_t status = operation.ResolveObjectRecord();
  if (!OperationSucceeded(status)) return status;
  const uint64_t key = operation.GetPathHash();
  if (acts.IsHashPending(key)) return status;
  FileRecord* record = operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr
                           ? operation.GetOwnRecord()
                           : operation.GetObjectRecord();
  std::array<uint8_t, 16> id = record != nullptr ? services.FileRecordMd5(record) : std::array<uint8_t, 16>{};
  if (id == std::array<uint8_t, 16>{}) {
    std::array<uint8_t, 16> md5{};
    if (!services.ComputeFileHashes(event->GetTargetPath(), md5.data(), nullptr, nullptr, event->GetUserToken(),
                                    false)) {
      id = md5;
      operation.StoreFileMd5(md5.data());
    }
  }
  if (id != std::array<uint8_t, 16>{}) acts.TrackPendingHash(key, id);
  return status;
}

// --- Attacks on the product ---

uint32_t FillAttackProduct(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  const uint32_t type = event != nullptr ? event->GetActionCode() : 0;
  return type == kSessionAttackTypeTerminate || type == kSessionAttackTypeInject ? 0 : kSessionFailed;
}

// Process hashes come first; the object's are made only when those succeed, and the first failing
// status is returned.
uint32_t ActAttackProduct(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  uint32_t status = operation.EnsureRecordHashes(event->GetImagePath(), operation.GetProcessRecord(), false, false);
  if (OperationSucceeded(status)) status = operation.EnsureObjectHashes(false);
  return status;
}

// --- Application control ---

uint32_t ActApplicationControl(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  const uint32_t code = event->GetSourceId();
  for (const SessionAppControlRow& row : kSessionAppControlRows) {
    if (row.code != code) continue;
    const bool hashed = event->HasMd5() || event->HasSha256();
    operation.SetDetection(hashed ? row.detectionWithHash : row.detectionWithout, row.classification);
  }
  operation.SetLogAction(1);
  TakeRecordLogState(operation);
  SessionTakeHistoryImagePath(operation, *event);
  ActAnalyzeObjectFile(operation);
  return 0;
}

// --- DNS tunnelling ---

uint32_t ActDnsTunneling(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event != nullptr && event->GetDnsTunneling() != nullptr) TheActServices().KeepDnsTunnelingHashes(operation);
  return 0;
}

}  // namespace Vexo::Controller
