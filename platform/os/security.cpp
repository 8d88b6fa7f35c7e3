/*
 * Runs the simulated machine's security calls over the shared machine state. Each call that
 * reaches handles, processes, accounts or files takes a MachineLock, finds the handle entry,
 * checks its access mask, and reports failures through FailWith. Token handles hold TokenData
 * objects: OpenProcessToken wraps the token stored for a process, while DuplicateTokenEx and
 * ImpersonateLoggedOnUser build copies so that type and level changes stay on the copy.
 * Impersonation is a token kept in the calling thread's state, which SetThreadToken,
 * ImpersonateLoggedOnUser and RevertToSelf set or clear. SID text is converted with BinarySid, and
 * blocks handed to callers come from malloc so that LocalFree here releases them.
 */
#include "platform/os/logon_sessions.h"
#include "platform/os/security.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/machine_state.h"
#include "platform/os/native_files.h"
#include "platform/os/processes.h"
#include "platform/os/restricted_tokens.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;
using Detail::MachineState;
using Detail::TokenData;
using Detail::TokenObject;

// Self-relative security descriptor header: revision, padding, control,
// then the offsets of owner, group, SACL and DACL.
constexpr size_t kSecurityDescriptorHeaderSize = 20;
constexpr BYTE kSecurityDescriptorRevision = 1;
// Control word with only the self-relative flag set; GetSecurityInfo writes it low byte first at
// offsets 2 and 3.
constexpr WORD kSelfRelative = 0x8000;

constexpr ACCESS_MASK kTokenRead = 0x00020008;  // READ_CONTROL | TOKEN_QUERY

// "S-1-<authority>-<sub>..." to the binary SID.
std::optional<std::vector<BYTE>> SidFromText(std::u16string_view text) {
  // Answers nullopt for any text BinarySid cannot parse; otherwise the vector holds exactly Size()
  // bytes, so its length is the SID's length.
  const std::optional<Detail::BinarySid> sid = Detail::BinarySid::FromText(text);
  if (!sid) {
    return std::nullopt;
  }
  return std::vector<BYTE>(sid->Data(), sid->Data() + sid->Size());
}

// Reads a binary SID through a raw pointer and answers its text form, or nullopt when BinarySid
// rejects the bytes.
std::optional<std::u16string> SidToText(const void* sid) {
  const std::optional<Detail::BinarySid> binary = Detail::BinarySid::FromBytes(sid);
  if (!binary) {
    return std::nullopt;
  }
  return binary->Text();
}

// Uses malloc so that LocalFree, which calls std::free, can release what ConvertStringSidToSidW
// and GetSecurityInfo hand out; a null answer means allocation failed, which callers report as
// ERROR_NOT_ENOUGH_MEMORY.
void* LocalCopy(const std::vector<BYTE>& bytes) {
  void* block = std::malloc(bytes.size());
  if (block != nullptr) {
    std::memcpy(block, bytes.data(), bytes.size());
  }
  return block;
}

// Turns a requested access into the mask stored on a token handle. GENERIC_ALL or MAXIMUM_ALLOWED
// gives TOKEN_ALL_ACCESS outright, and GENERIC_READ is swapped for kTokenRead with the other bits
// kept. For example, GENERIC_READ | TOKEN_DUPLICATE becomes kTokenRead | TOKEN_DUPLICATE, which
// passes the TOKEN_QUERY check in GetTokenInformation.
ACCESS_MASK MapTokenAccess(ACCESS_MASK access) {
  if ((access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) {
    return TOKEN_ALL_ACCESS;
  }
  if ((access & GENERIC_READ) != 0) {
    access = (access & ~GENERIC_READ) | kTokenRead;
  }
  return access;
}

// The token behind a handle when the handle has `needed` access; the error
// to answer otherwise.
const Detail::HandleEntry* TokenHandle(MachineState& machine, HANDLE handle, ACCESS_MASK needed, DWORD& error) {
  Detail::HandleEntry* entry = Detail::FindHandle(machine, handle);
  // A handle to any other kind of object counts as invalid, not as denied.
  if (entry == nullptr || !std::holds_alternative<TokenObject>(entry->object)) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // Every bit of `needed` must be present: a handle holding only TOKEN_QUERY fails a
  // TOKEN_DUPLICATE check with ERROR_ACCESS_DENIED.
  if ((entry->access & needed) != needed) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return entry;
}

// Precondition: the entry holds a TokenObject, as TokenHandle or a holds_alternative check has
// made sure; std::get throws otherwise.
const TokenData& TokenOf(const Detail::HandleEntry& entry) { return *std::get<TokenObject>(entry.object).token; }

}  // namespace

// Pairs with the malloc in LocalCopy and in ConvertStringSecurityDescriptorToSecurityDescriptorW;
// a null pointer is a no-op for std::free.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

// Errors are checked in this order: null arguments, then text that does not parse
// (ERROR_INVALID_SID), then allocation failure, on which *sid has already been set to null.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (text == nullptr || sid == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  std::optional<std::vector<BYTE>> bytes = SidFromText(text);
  if (!bytes) {
    return FailWith<BOOL>(ERROR_INVALID_SID, 0);
  }
  *sid = LocalCopy(*bytes);
  return *sid == nullptr ? FailWith<BOOL>(ERROR_NOT_ENOUGH_MEMORY, 0) : 1;
}

BOOL LookupAccountSidW(LPCWSTR /*systemName*/, PSID sid, LPWSTR name, DWORD* nameLength, LPWSTR domain,
                       DWORD* domainLength, SID_NAME_USE* use) {
  if (nameLength == nullptr || domainLength == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // The SID is parsed before the machine lock is taken. Only a parse failure gives
  // ERROR_INVALID_SID; a well-formed SID with no local account gives ERROR_NONE_MAPPED.
  const std::optional<Detail::BinarySid> binary = Detail::BinarySid::FromBytes(sid);
  if (!binary) {
    return FailWith<BOOL>(ERROR_INVALID_SID, 0);
  }
  Detail::MachineLock machine;
  const UserAccount* account = Detail::FindAccountOfSid(*machine, *binary);
  if (account == nullptr) {
    return FailWith<BOOL>(ERROR_NONE_MAPPED, 0);
  }
  // The required sizes count the terminating NUL, so a five-unit name needs 6. On a size query
  // both lengths are rewritten, even when only one buffer was short.
  const auto nameNeeded = static_cast<DWORD>(account->name.size() + 1);
  const auto domainNeeded = static_cast<DWORD>(account->domain.size() + 1);
  if (name == nullptr || domain == nullptr || *nameLength < nameNeeded || *domainLength < domainNeeded) {
    *nameLength = nameNeeded;
    *domainLength = domainNeeded;
    return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  // Both buffers are known to be large enough here. On success the lengths drop the NUL, so that
  // same name reports 5.
  Detail::CopyText(account->name, name, *nameLength);
  Detail::CopyText(account->domain, domain, *domainLength);
  *nameLength = nameNeeded - 1;
  *domainLength = domainNeeded - 1;
  if (use != nullptr) {
    *use = account->use;
  }
  return 1;
}

BOOL OpenProcessToken(HANDLE process, ACCESS_MASK desiredAccess, PHANDLE token) {
  if (token == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  // The process handle needs only PROCESS_QUERY_LIMITED_INFORMATION to open its token.
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  // Looked up by process id rather than by handle, so every handle to the same process reaches the
  // same stored token; a process with no entry is refused.
  auto found = machine->processTokens.find(entry->id);
  if (found == machine->processTokens.end()) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  *token = Detail::AddHandle(*machine, Detail::HandleEntry{MapTokenAccess(desiredAccess), TokenObject{found->second}});
  return 1;
}

BOOL DuplicateTokenEx(HANDLE existingToken, ACCESS_MASK desiredAccess, void* /*tokenAttributes*/,
                      SECURITY_IMPERSONATION_LEVEL impersonationLevel, TOKEN_TYPE tokenType, PHANDLE newToken) {
  // The level is checked against SecurityDelegation even when a primary token is requested.
  if (newToken == nullptr || (tokenType != TokenPrimary && tokenType != TokenImpersonation) ||
      impersonationLevel > SecurityDelegation) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const Detail::HandleEntry* source = TokenHandle(*machine, existingToken, TOKEN_DUPLICATE, error);
  if (source == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  const TokenData& original = TokenOf(*source);
  // Only an impersonation copy of an impersonation token is capped. A source at
  // SecurityIdentification cannot yield SecurityImpersonation, while a primary source can yield
  // any level.
  if (tokenType == TokenImpersonation && original.type == TokenImpersonation && impersonationLevel > original.level) {
    return FailWith<BOOL>(ERROR_BAD_IMPERSONATION_LEVEL, 0);
  }
  // The copy is a new TokenData, so changing its type and level leaves the source token untouched.
  auto copy = std::make_shared<TokenData>(original);
  copy->type = tokenType;
  copy->level = impersonationLevel;
  // An access of 0 takes the source handle's mask as it is; any other value is mapped by
  // MapTokenAccess without regard to the source handle's mask.
  const ACCESS_MASK access = desiredAccess == 0 ? source->access : MapTokenAccess(desiredAccess);
  *newToken = Detail::AddHandle(*machine, Detail::HandleEntry{access, TokenObject{std::move(copy)}});
  return 1;
}

BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
  // Only the calling thread can be targeted: a non-null pointer must hold the GetCurrentThread
  // pseudo handle.
  if (thread != nullptr && *thread != GetCurrentThread()) {
    return FailWith<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  Detail::MachineLock machine;
  Detail::ThreadState& state = Detail::CurrentThreadState();
  // A null token clears impersonation without any handle lookup.
  if (token == nullptr) {
    state.impersonation.reset();
    return 1;
  }
  DWORD error = ERROR_SUCCESS;
  const Detail::HandleEntry* entry = TokenHandle(*machine, token, TOKEN_IMPERSONATE, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  if (TokenOf(*entry).type != TokenImpersonation) {
    return FailWith<BOOL>(ERROR_BAD_TOKEN_TYPE, 0);
  }
  // The thread takes the handle's token object itself, not a copy.
  state.impersonation = std::get<TokenObject>(entry->object).token;
  return 1;
}

// Unlike SetThreadToken, this accepts a primary token as well, and the thread gets a copy rather
// than the handle's token object.
BOOL ImpersonateLoggedOnUser(HANDLE token) {
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, token);
  if (entry == nullptr || !std::holds_alternative<TokenObject>(entry->object)) {
    return FailWith<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  const TokenData& original = TokenOf(*entry);
  const ACCESS_MASK needed = TOKEN_QUERY | (original.type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
  if ((entry->access & needed) != needed) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  auto impersonation = std::make_shared<TokenData>(original);
  impersonation->type = TokenImpersonation;
  // A primary token becomes an impersonation token at SecurityImpersonation; an impersonation
  // token keeps its own level.
  if (original.type == TokenPrimary) {
    impersonation->level = SecurityImpersonation;
  }
  // The recorded detail lists the user SID text, then ", restricted" and ", integrity " with the
  // integrity SID when they apply.
  std::u16string detail = u"user " + original.userSid;
  if (original.restricted) {
    detail += u", restricted";
  }
  if (!original.integrityLevelSid.empty()) {
    detail += u", integrity " + original.integrityLevelSid;
  }
  Detail::CurrentThreadState().impersonation = std::move(impersonation);
  Detail::RecordSecurityCall("ImpersonateLoggedOnUser", detail);
  return 1;
}

// Takes no machine lock and succeeds even when the thread is not impersonating; the call is
// recorded either way.
BOOL RevertToSelf() {
  Detail::CurrentThreadState().impersonation.reset();
  Detail::RecordSecurityCall("RevertToSelf", u"");
  return 1;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         DWORD* returnLength) {
  // Each supported class sets *returnLength before its buffer check, so a size query with a null
  // buffer fails and still reports the size. Unsupported classes leave *returnLength unchanged.
  if (returnLength == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const Detail::HandleEntry* entry = TokenHandle(*machine, token, TOKEN_QUERY, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  const TokenData& data = TokenOf(*entry);
  switch (informationClass) {
    case TokenUser: {
      const std::optional<Detail::BinarySid>& sid = data.userSidBinary;
      if (!sid) {
        return FailWith<BOOL>(ERROR_INVALID_SID, 0);
      }
      // The SID bytes sit right after the TOKEN_USER structure, and its Sid field points at them,
      // so one buffer holds both. For example, a 12-byte SID needs sizeof(TOKEN_USER) + 12 bytes.
      const auto needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid->Size());
      *returnLength = needed;
      if (information == nullptr || length < needed) {
        return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
      }
      auto* bytes = static_cast<BYTE*>(information);
      std::memcpy(bytes + sizeof(TOKEN_USER), sid->Data(), sid->Size());
      const TOKEN_USER user{SID_AND_ATTRIBUTES{bytes + sizeof(TOKEN_USER), 0}};
      std::memcpy(bytes, &user, sizeof(user));
      return 1;
    }
    case TokenSessionId: {
      *returnLength = sizeof(DWORD);
      if (information == nullptr || length < sizeof(DWORD)) {
        return FailWith<BOOL>(ERROR_BAD_LENGTH, 0);
      }
      std::memcpy(information, &data.sessionId, sizeof(DWORD));
      return 1;
    }
    case TokenStatistics: {
      *returnLength = sizeof(TOKEN_STATISTICS);
      if (information == nullptr || length < sizeof(TOKEN_STATISTICS)) {
        return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
      }
      // The handle value itself is passed to TokenStatisticsOf as a 64-bit number.
      const TOKEN_STATISTICS statistics =
          TokenStatisticsOf(data, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)));
      std::memcpy(information, &statistics, sizeof(statistics));
      return 1;
    }
    // Like any class not listed, this one falls through to ERROR_INVALID_PARAMETER.
    case TokenIntegrityLevel:
      break;  // set only
  }
  return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner,
                      PSID* group, ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  // group, dacl and sacl are cleared before any validation, so they come back null on every path.
  // The function answers error codes itself rather than through FailWith.
  for (void** out : {reinterpret_cast<void**>(group), reinterpret_cast<void**>(dacl), reinterpret_cast<void**>(sacl)}) {
    if (out != nullptr) {
      *out = nullptr;
    }
  }
  if (objectType != SE_FILE_OBJECT || (securityInfo & OWNER_SECURITY_INFORMATION) == 0 || owner == nullptr ||
      securityDescriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  Detail::MachineLock machine;
  Detail::HandleEntry* entry = Detail::FindHandle(*machine, handle);
  if (entry == nullptr || !std::holds_alternative<Detail::FileObject>(entry->object)) {
    return ERROR_INVALID_HANDLE;
  }
  if ((entry->access & READ_CONTROL) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  const auto& file = std::get<Detail::FileObject>(entry->object);
  const Detail::FileFacts* facts = Detail::FindFileFacts(*machine, file.hostPath);
  // A file with no recorded facts, or with an empty owner, reports Detail::kDefaultOwnerSid.
  const std::u16string ownerSid =
      facts != nullptr && !facts->ownerSid.empty() ? facts->ownerSid : std::u16string(Detail::kDefaultOwnerSid);
  // Even the chosen text can fail to parse, which answers ERROR_INVALID_SID.
  std::optional<std::vector<BYTE>> sid = SidFromText(ownerSid);
  if (!sid) {
    return ERROR_INVALID_SID;
  }
  // Builds the 20-byte header with revision 1, the self-relative flag and owner offset 20 in byte
  // 4, and leaves the group, SACL and DACL offsets at zero. The owner SID bytes follow, so a
  // 12-byte SID gives a 32-byte block.
  std::vector<BYTE> descriptor(kSecurityDescriptorHeaderSize, 0);
  descriptor[0] = kSecurityDescriptorRevision;
  descriptor[2] = static_cast<BYTE>(kSelfRelative & 0xFF);
  descriptor[3] = static_cast<BYTE>(kSelfRelative >> 8);
  descriptor[4] = static_cast<BYTE>(kSecurityDescriptorHeaderSize);  // owner offset
  descriptor.insert(descriptor.end(), sid->begin(), sid->end());
  // owner then points 20 bytes into this same block, so freeing securityDescriptor with LocalFree
  // also ends owner.
  void* block = LocalCopy(descriptor);
  if (block == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *securityDescriptor = block;
  *owner = static_cast<BYTE*>(block) + kSecurityDescriptorHeaderSize;
  return ERROR_SUCCESS;
}

namespace Detail {

// These Detail wrappers let other files of the machine use the SID conversions kept private here.
std::optional<std::vector<BYTE>> SidBytesFromText(std::u16string_view text) { return SidFromText(text); }
std::optional<std::u16string> SidTextOf(const void* sid) { return SidToText(sid); }

}  // namespace Detail

}  // namespace Vexo::Os
