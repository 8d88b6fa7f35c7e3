// Tokens of other processes and the accounts behind tokens, SIDs and
// processes. Failures give a null token, false or the text
// "<unknown>\<unknown>"; tokens opened here are closed here, tokens passed
// in are never closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

class IVexoInterface;

namespace Vexo::Controller {

inline constexpr std::u16string_view kUnknownName = u"<unknown>";
inline constexpr std::u16string_view kUnknownAccount = u"<unknown>\\<unknown>";
inline constexpr std::u16string_view kSystemAccount = u"NT AUTHORITY\\SYSTEM";
inline constexpr uint64_t kSystemProcessId = 4;

// An impersonation token of the process's user (duplicate, impersonate and
// query access), or null. The caller closes it.
Os::HANDLE OpenProcessImpersonationToken(uint64_t processId);

// DOMAIN\user of the token's user; without a token, of the process's user
// (its token opened and closed here).
std::u16string GetTokenUserName(Os::HANDLE token, uint64_t processId);

// "NT AUTHORITY\SYSTEM" for the System process (4). Otherwise the user text
// of the host's process history (when a service provider is given and the
// history has the process available), else GetTokenUserName.
std::u16string GetProcessUserName(Os::HANDLE token, IVexoInterface* serviceProvider, uint64_t processId);

// Whether the host's process history has the process and it is available.
bool IsProcessKnownToHistory(IVexoInterface* serviceProvider, uint32_t processId);

// The account of a SID text ("S-1-5-..."): DOMAIN\name, with `name` and
// `domain` set; all three "<unknown>" forms when the SID is malformed or
// unknown.
std::u16string GetAccountNameFromSidText(std::u16string_view sidText, std::u16string& name, std::u16string& domain);

// The profile type (PT_* flags) of the token's user (null: the thread's
// current identity). False when it cannot be read, also when the token
// cannot be impersonated.
bool GetUserProfileType(Os::HANDLE token, uint32_t& flags);

}  // namespace Vexo::Controller
