/*
 * Finds the account behind a process, a token or a SID text as DOMAIN\name, and opens
 * impersonation tokens of other processes. Token lookups go from the token's TokenUser SID to
 * LookupAccountSidW. Each lookup first tries stack buffers and, when those are too small, tries
 * again with buffers of the reported size. GetProcessUserName tries the System process id, then
 * the host's process history, then the process token. Every failing path ends in the
 * unknown-account text.
 */
#include "controller/util/files/account_names.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "controller/util/system/process_history_hooks.h"
#include "platform/os/handles.h"
#include "platform/os/processes.h"
#include "platform/os/profiles.h"
#include "platform/os/restricted_tokens.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// Duplicate, impersonate and query.
constexpr Os::ACCESS_MASK kTokenAccess = Os::TOKEN_DUPLICATE | Os::TOKEN_IMPERSONATE | Os::TOKEN_QUERY;
// These are fixed buffers for SID-text lookups, with no second try: a name or domain longer than
// this fails the lookup and gives the unknown forms.
constexpr Os::DWORD kSidAccountNameUnits = 100;

// The usual answers fit the room on the stack, so one call each gives
// them; a longer answer is sized by that call and asked for again.
constexpr Os::DWORD kLocalAccountUnits = 128;
// Rounds the TokenUser header plus the largest SID up to whole 8-byte words. With a 16-byte header
// and a 68-byte SID that is (84 + 7) / 8 = 11 words, or 88 bytes.
constexpr size_t kLocalTokenUserWords = (sizeof(Os::TOKEN_USER) + Os::SECURITY_MAX_SID_SIZE + 7) / 8;

std::u16string JoinAccount(std::u16string_view domain, std::u16string_view name) {
  std::u16string account;
  account.reserve(domain.size() + 1 + name.size());
  account.append(domain);
  account += u'\\';
  account.append(name);
  return account;
}

// A text in a buffer, up to its NUL.
std::u16string_view UpToNul(const char16_t* text, size_t capacity) {
  // Without a NUL inside the capacity, the whole buffer is taken.
  return std::u16string_view(text, std::find(text, text + capacity, u'\0') - text);
}

// DOMAIN\name of a SID on this machine; empty when it is unknown.
std::u16string LookUpAccount(Os::PSID sid) {
  char16_t localName[kLocalAccountUnits];
  char16_t localDomain[kLocalAccountUnits];
  Os::DWORD nameLength = kLocalAccountUnits;
  Os::DWORD domainLength = kLocalAccountUnits;
  Os::SID_NAME_USE use{};
  if (Os::LookupAccountSidW(nullptr, sid, localName, &nameLength, localDomain, &domainLength, &use) != 0) {
    return JoinAccount(UpToNul(localDomain, kLocalAccountUnits), UpToNul(localName, kLocalAccountUnits));
  }
  // Too small: the lengths now say what is needed.
  if (Os::GetLastError() != Os::ERROR_INSUFFICIENT_BUFFER || nameLength == 0 || domainLength == 0) {
    return {};
  }
  // After the failed call the lengths count the terminating NUL, so these strings hold it. The
  // c_str views below stop at that NUL.
  std::u16string name(nameLength, u'\0');
  std::u16string domain(domainLength, u'\0');
  if (Os::LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use) == 0) {
    return {};
  }
  return JoinAccount(std::u16string_view(domain.c_str()), std::u16string_view(name.c_str()));
}

// The account of the TokenUser information in `buffer`.
std::u16string AccountOfTokenUser(const uint64_t* buffer) {
  Os::TOKEN_USER user{};
  // The copied SID pointer still points into `buffer`, which the callers keep alive through the
  // lookup.
  std::memcpy(&user, buffer, sizeof(user));
  return user.User.Sid == nullptr ? std::u16string() : LookUpAccount(user.User.Sid);
}

// The account of the token's user, or empty.
std::u16string TokenAccount(Os::HANDLE token) {
  uint64_t local[kLocalTokenUserWords] = {};  // aligned for the SID pointer
  Os::DWORD needed = 0;
  if (Os::GetTokenInformation(token, Os::TokenUser, local, sizeof(local), &needed) != 0) {
    return AccountOfTokenUser(local);
  }
  // Too small: `needed` now says what is needed.
  if (Os::GetLastError() != Os::ERROR_INSUFFICIENT_BUFFER || needed < sizeof(Os::TOKEN_USER)) {
    return {};
  }
  // The needed bytes are rounded up to whole words, which keeps the SID pointer aligned: 90 bytes
  // give 12 words, or 96 bytes.
  std::vector<uint64_t> buffer((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  if (Os::GetTokenInformation(token, Os::TokenUser, buffer.data(), needed, &needed) == 0) {
    return {};
  }
  return AccountOfTokenUser(buffer.data());
}

}  // namespace

Os::HANDLE OpenProcessImpersonationToken(uint64_t processId) {
  // The process is opened with limited query access only, and its id is cut to 32 bits.
  const Os::HANDLE process =
      Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, static_cast<Os::DWORD>(processId));
  if (process == nullptr) {
    return nullptr;
  }
  Os::HANDLE primary = nullptr;
  Os::HANDLE impersonation = nullptr;
  if (Os::OpenProcessToken(process, kTokenAccess, &primary) != 0) {
    if (Os::DuplicateTokenEx(primary, kTokenAccess, nullptr, Os::SecurityImpersonation, Os::TokenImpersonation,
                             &impersonation) == 0) {
      // A failed duplication leaves null to return. The primary token and the process handle are
      // closed on every path.
      impersonation = nullptr;
    }
    Os::CloseHandle(primary);
  }
  Os::CloseHandle(process);
  return impersonation;
}

std::u16string GetTokenUserName(Os::HANDLE token, uint64_t processId) {
  // Only a token opened here is closed here; a token passed in stays open for the caller.
  const Os::HANDLE own = token == nullptr ? OpenProcessImpersonationToken(processId) : nullptr;
  const Os::HANDLE used = token != nullptr ? token : own;
  std::u16string account = used == nullptr ? std::u16string() : TokenAccount(used);
  if (own != nullptr) {
    Os::CloseHandle(own);
  }
  return account.empty() ? std::u16string(kUnknownAccount) : account;
}

std::u16string GetProcessUserName(Os::HANDLE token, IVexoInterface* serviceProvider, uint64_t processId) {
  if (processId == kSystemProcessId) {
    return std::u16string(kSystemAccount);
  }
  if (serviceProvider != nullptr) {
    std::u16string user;
    // The history's answer is used only when it is found, non-empty and not the unknown text;
    // otherwise the token decides.
    if (ProcessHistory().FindProcessUser(serviceProvider, static_cast<uint32_t>(processId), user) && !user.empty() &&
        user != kUnknownAccount) {
      return user;
    }
  }
  return GetTokenUserName(token, processId);
}

bool IsProcessKnownToHistory(IVexoInterface* serviceProvider, uint32_t processId) {
  HistoryProcessFacts facts;
  // A process that the history has but marks unavailable counts as unknown.
  return ProcessHistory().FindProcess(serviceProvider, processId, facts) && facts.available;
}

std::u16string GetAccountNameFromSidText(std::u16string_view sidText, std::u16string& name, std::u16string& domain) {
  // Both are set before any step can fail, so every failing path leaves them at the unknown text.
  name = kUnknownName;
  domain = kUnknownName;
  // The copy gives the NUL-terminated text that the conversion needs.
  const std::u16string text(sidText);
  Os::PSID sid = nullptr;
  if (Os::ConvertStringSidToSidW(text.c_str(), &sid) == 0) {
    return std::u16string(kUnknownAccount);
  }
  char16_t nameBuffer[kSidAccountNameUnits] = {};
  char16_t domainBuffer[kSidAccountNameUnits] = {};
  Os::DWORD nameLength = kSidAccountNameUnits;
  Os::DWORD domainLength = kSidAccountNameUnits;
  Os::SID_NAME_USE use{};
  const bool found =
      Os::LookupAccountSidW(nullptr, sid, nameBuffer, &nameLength, domainBuffer, &domainLength, &use) != 0;
  // The SID is freed before the result is checked, so it is released on both paths.
  Os::LocalFree(sid);
  if (!found) {
    return std::u16string(kUnknownAccount);
  }
  name = nameBuffer;
  domain = domainBuffer;
  return JoinAccount(domain, name);
}

bool GetUserProfileType(Os::HANDLE token, uint32_t& flags) {
  if (token != nullptr && Os::ImpersonateLoggedOnUser(token) == 0) {
    return false;  // the answer would be the service's own profile
  }
  Os::DWORD type = 0;
  // The type is read while the token's user is impersonated, and the thread reverts at once.
  // `flags` is left untouched when the read fails.
  const bool read = Os::GetProfileType(&type) != 0;
  if (token != nullptr) {
    Os::RevertToSelf();
  }
  if (read) {
    flags = type;
  }
  return read;
}

}  // namespace Vexo::Controller
