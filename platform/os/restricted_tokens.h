// Logon, restricted tokens and integrity levels of the simulated machine,
// and the record of the security calls a component makes.
//
// A new-credentials logon (the only logon type simulated) gives a primary
// token of the caller's own identity, as Windows does: the credentials only
// matter for the network, which the machine does not have. A restricted
// token keeps its user and lists the SIDs it made deny-only; its integrity
// level is a mandatory-label SID text ("S-1-16-8192", medium). Impersonating
// such a token makes it the thread's effective token (security.h).
//
// Every logon, restriction, integrity change, impersonation and revert is
// recorded in order (never a password), so that tests and the main job can
// see under which token a component worked. The record starts empty with
// each machine.
#pragma once

#include <string>
#include <vector>

#include "platform/os/security.h"
#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr DWORD LOGON32_LOGON_NEW_CREDENTIALS = 9;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

enum WELL_KNOWN_SID_TYPE : uint32_t {
  WinWorldSid = 1,
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
};

inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;
inline constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;

struct LUID_AND_ATTRIBUTES;

struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};

// A new-credentials logon (type 9, default provider): a primary token with
// the calling thread's effective user, with every access. Any other type
// fails with ERROR_LOGON_FAILURE. Texts may be anything but null.
BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token);

// A well-known SID into the caller's buffer of *size bytes (the domain is
// ignored); ERROR_INSUFFICIENT_BUFFER with the size needed when it does not
// fit, ERROR_INVALID_PARAMETER for a type the machine does not know.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size);

// The bytes a SID takes; 0 for a malformed one.
DWORD GetLengthSid(PSID sid);

// A new primary token from one opened with TOKEN_DUPLICATE: the same user,
// the SIDs of `sidsToDisable` deny-only. Deleting privileges and restricting
// SIDs are not simulated (ERROR_INVALID_PARAMETER when any is given).
BOOL CreateRestrictedToken(HANDLE existingToken, DWORD flags, DWORD disableSidCount,
                           const SID_AND_ATTRIBUTES* sidsToDisable, DWORD deletePrivilegeCount,
                           const LUID_AND_ATTRIBUTES* privilegesToDelete, DWORD restrictedSidCount,
                           const SID_AND_ATTRIBUTES* sidsToRestrict, PHANDLE newToken);

// TokenIntegrityLevel only: a TOKEN_MANDATORY_LABEL whose attributes carry
// SE_GROUP_INTEGRITY, of at least the SID's length in bytes. Needs a handle
// with every access of TOKEN_ALL_ACCESS's adjust rights (any handle from
// LogonUserW or CreateRestrictedToken has them).
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length);

struct SecurityCallRecord {
  std::string operation;  // "LogonUserW", "ImpersonateLoggedOnUser", "RevertToSelf" ...
  std::u16string detail;  // what the call did, e.g. "deny-only S-1-5-18 S-1-5-32-544"
  bool operator==(const SecurityCallRecord&) const = default;
};

// The recorded calls of the installed machine, in order.
std::vector<SecurityCallRecord> RecordedSecurityCalls();
void ClearRecordedSecurityCalls();

namespace Detail {

void RecordSecurityCall(std::string_view operation, std::u16string_view detail);

}  // namespace Detail

}  // namespace Vexo::Os
