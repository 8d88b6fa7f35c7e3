/*
 * Simulates logon, restricted-token creation and integrity changes on token handles in the
 * machine's handle table, and keeps a process-wide record of security calls. A call that makes or
 * changes a token copies the TokenData behind a shared_ptr and adjusts only the copy. Calls are
 * recorded after the machine lock is released, under the record's own mutex. Consecutive identical
 * calls fold into one run with a count. The record is tied to the machine generation and is
 * cleared the first time it is touched after a new machine is installed.
 */
#include "platform/os/restricted_tokens.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/os/machine_state.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;
using Detail::TokenData;
using Detail::TokenObject;

// The access right SetTokenInformation demands on the token handle.
constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;

struct WellKnownSid {
  WELL_KNOWN_SID_TYPE type;
  std::u16string_view text;
};
// The only well-known types the machine knows; CreateWellKnownSid fails with
// ERROR_INVALID_PARAMETER for any other.
constexpr WellKnownSid kWellKnownSids[] = {
    {WinWorldSid, u"S-1-1-0"},
    {WinLocalSystemSid, u"S-1-5-18"},
    {WinBuiltinAdministratorsSid, u"S-1-5-32-544"},
    {WinBuiltinUsersSid, u"S-1-5-32-545"},
};

// One call, or a run of the same call repeated (a service reverting to itself
// after each impersonated file call records a run, not a call each time).
struct RecordedCalls {
  SecurityCallRecord call;
  uint64_t count = 1;
};

// The calls kept in blocks: a long record grows without moving what it holds.
struct SecurityRecord {
  std::mutex mutex;
  uint64_t generation = 0;
  std::deque<RecordedCalls> calls;
};

SecurityRecord& Record() {
  // One record for the whole process, created on first use and shared by all threads through its
  // mutex.
  static SecurityRecord record;
  return record;
}

// The record of the installed machine: dropped when another machine came.
std::deque<RecordedCalls>& CurrentCalls(SecurityRecord& record) {
  // Called only with the record's mutex held, so the generation check and the clear happen
  // together.
  const uint64_t generation = Detail::MachineGeneration();
  if (record.generation != generation) {
    record.calls.clear();
    record.generation = generation;
  }
  return record.calls;
}

// Fails with ERROR_INVALID_HANDLE for a missing or non-token handle, and ERROR_ACCESS_DENIED when
// the handle lacks any bit of `needed`. When asked, `found` receives the entry so that its token
// can be replaced.
const TokenData* TokenBehind(Detail::MachineState& machine, HANDLE handle, ACCESS_MASK needed, DWORD& error,
                             Detail::HandleEntry** found = nullptr) {
  Detail::HandleEntry* entry = Detail::FindHandle(machine, handle);
  if (entry == nullptr || !std::holds_alternative<TokenObject>(entry->object)) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((entry->access & needed) != needed) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (found != nullptr) {
    *found = entry;
  }
  return std::get<TokenObject>(entry->object).token.get();
}

// Space-separated with no leading space; an empty list gives an empty string, so a restriction
// with nothing disabled is recorded as "deny-only ".
std::u16string Joined(const std::vector<std::u16string>& texts) {
  std::u16string joined;
  for (const auto& text : texts) {
    joined += (joined.empty() ? u"" : u" ") + text;
  }
  return joined;
}

}  // namespace

BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token) {
  // The credentials themselves are never checked; they only have to be non-null.
  if (userName == nullptr || domain == nullptr || password == nullptr || token == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  if (logonType != LOGON32_LOGON_NEW_CREDENTIALS || logonProvider != LOGON32_PROVIDER_DEFAULT) {
    // Refused logons are recorded too, so the record shows the attempt.
    Detail::RecordSecurityCall("LogonUserW", u"refused: not a new-credentials logon");
    return FailWith<BOOL>(ERROR_LOGON_FAILURE, 0);
  }
  std::u16string user;
  {
    Detail::MachineLock machine;
    std::shared_ptr<const TokenData> effective = Detail::EffectiveToken(*machine);
    // A copy of the effective token keeps its user and groups; with no effective token the logon
    // starts from a default TokenData.
    auto logon = std::make_shared<TokenData>(effective ? *effective : TokenData{});
    logon->type = TokenPrimary;
    logon->level = SecurityAnonymous;
    logon->logonType = logonType;
    user = logon->userSid;
    *token = Detail::AddHandle(*machine, Detail::HandleEntry{TOKEN_ALL_ACCESS, TokenObject{std::move(logon)}});
  }
  // Recorded after the inner block ends, so the record's mutex is never taken while the machine
  // lock is held.
  Detail::RecordSecurityCall("LogonUserW", u"new credentials, user " + user);
  return 1;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID /*domainSid*/, PSID sid, DWORD* size) {
  if (size == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  for (const auto& row : kWellKnownSids) {
    if (row.type != type) {
      continue;
    }
    const std::optional<std::vector<BYTE>> bytes = Detail::SidBytesFromText(row.text);
    if (!bytes) {
      // A SID text that does not convert falls through to ERROR_INVALID_PARAMETER, like an unknown
      // type.
      break;
    }
    const auto needed = static_cast<DWORD>(bytes->size());
    // A null buffer is a size query: it fails in the same way as a buffer that is too small, and
    // reports the bytes needed.
    if (sid == nullptr || *size < needed) {
      *size = needed;
      return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    std::memcpy(sid, bytes->data(), bytes->size());
    *size = needed;
    return 1;
  }
  return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
}

DWORD GetLengthSid(PSID sid) {
  if (sid == nullptr || !Detail::SidTextOf(sid)) {
    return 0;
  }
  // A SID is 8 bytes of header plus 4 per sub-authority, whose count is byte 1. S-1-5-32-544 has
  // two sub-authorities, giving 16 bytes.
  return 8 + 4 * static_cast<DWORD>(static_cast<const BYTE*>(sid)[1]);
}

BOOL CreateRestrictedToken(HANDLE existingToken, DWORD /*flags*/, DWORD disableSidCount,
                           const SID_AND_ATTRIBUTES* sidsToDisable, DWORD deletePrivilegeCount,
                           const LUID_AND_ATTRIBUTES* /*privilegesToDelete*/, DWORD restrictedSidCount,
                           const SID_AND_ATTRIBUTES* /*sidsToRestrict*/, PHANDLE newToken) {
  if (newToken == nullptr || (disableSidCount != 0 && sidsToDisable == nullptr) || deletePrivilegeCount != 0 ||
      restrictedSidCount != 0) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  std::vector<std::u16string> disabled;
  // Every SID to disable is converted before the lock is taken; one malformed SID fails with
  // ERROR_INVALID_SID before the source handle is looked at.
  for (DWORD i = 0; i < disableSidCount; ++i) {
    std::optional<std::u16string> text = Detail::SidTextOf(sidsToDisable[i].Sid);
    if (!text) {
      return FailWith<BOOL>(ERROR_INVALID_SID, 0);
    }
    disabled.push_back(std::move(*text));
  }
  {
    Detail::MachineLock machine;
    DWORD error = ERROR_SUCCESS;
    const TokenData* source = TokenBehind(*machine, existingToken, TOKEN_DUPLICATE, error);
    if (source == nullptr) {
      return FailWith<BOOL>(error, 0);
    }
    auto restricted = std::make_shared<TokenData>(*source);
    restricted->type = TokenPrimary;
    restricted->restricted = true;
    // Appended to the source's list, so restricting a restricted token adds to its deny-only SIDs;
    // duplicates are kept.
    restricted->denyOnlySids.insert(restricted->denyOnlySids.end(), disabled.begin(), disabled.end());
    *newToken = Detail::AddHandle(*machine, Detail::HandleEntry{TOKEN_ALL_ACCESS, TokenObject{std::move(restricted)}});
  }
  Detail::RecordSecurityCall("CreateRestrictedToken", u"deny-only " + Joined(disabled));
  return 1;
}

BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length) {
  if (informationClass != TokenIntegrityLevel) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  if (information == nullptr) {
    return FailWith<BOOL>(ERROR_NOACCESS, 0);
  }
  const auto* label = static_cast<const TOKEN_MANDATORY_LABEL*>(information);
  std::optional<std::u16string> level = Detail::SidTextOf(label->Label.Sid);
  // Only a mandatory-label SID, one starting "S-1-16-", with SE_GROUP_INTEGRITY set is accepted.
  if (!level || !level->starts_with(u"S-1-16-") || (label->Label.Attributes & SE_GROUP_INTEGRITY) == 0) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // Checked against the SID's length alone, not the size of the label structure.
  if (length < GetLengthSid(label->Label.Sid)) {
    return FailWith<BOOL>(ERROR_BAD_LENGTH, 0);
  }
  {
    Detail::MachineLock machine;
    DWORD error = ERROR_SUCCESS;
    Detail::HandleEntry* entry = nullptr;
    const TokenData* source = TokenBehind(*machine, token, TOKEN_ADJUST_DEFAULT, error, &entry);
    if (source == nullptr) {
      return FailWith<BOOL>(error, 0);
    }
    // The handle gets a changed copy, so any other holder of the previous TokenData keeps the old
    // integrity level.
    auto changed = std::make_shared<TokenData>(*source);
    changed->integrityLevelSid = *level;
    std::get<TokenObject>(entry->object).token = std::move(changed);
  }
  Detail::RecordSecurityCall("SetTokenInformation", u"integrity " + *level);
  return 1;
}

std::vector<SecurityCallRecord> RecordedSecurityCalls() {
  SecurityRecord& record = Record();
  std::lock_guard lock(record.mutex);
  std::vector<SecurityCallRecord> calls;
  for (const RecordedCalls& run : CurrentCalls(record)) {
    // Expands each run back into one entry per call: a run with count 3 gives three equal records.
    calls.insert(calls.end(), run.count, run.call);
  }
  return calls;
}

void ClearRecordedSecurityCalls() {
  SecurityRecord& record = Record();
  std::lock_guard lock(record.mutex);
  // Clears only the installed machine's record; a stale one is dropped anyway by the generation
  // check.
  CurrentCalls(record).clear();
}

namespace Detail {

void RecordSecurityCall(std::string_view operation, std::u16string_view detail) {
  SecurityRecord& record = Record();
  std::lock_guard lock(record.mutex);
  std::deque<RecordedCalls>& calls = CurrentCalls(record);
  // The same operation and detail as the last entry only raises its count. A thousand RevertToSelf
  // calls in a row hold one entry with count 1000.
  if (!calls.empty() && calls.back().call.operation == operation && calls.back().call.detail == detail) {
    ++calls.back().count;
    return;
  }
  calls.push_back(RecordedCalls{SecurityCallRecord{std::string(operation), std::u16string(detail)}});
}

}  // namespace Detail

}  // namespace Vexo::Os
