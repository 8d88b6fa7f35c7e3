// Logon sessions of the simulated machine and the token statistics that name
// them. A token carries the id (LUID) of the logon session it was made in:
// the process's logon id as the machine lists it, else the system's logon
// (0x3E7). LsaGetLogonSessionData answers a session the machine lists (the
// system's logon always exists, of logon type 0 with the SYSTEM SID);
// Secur32 is loaded by LoadLibraryExA and binds both Lsa functions by name.
#pragma once

#include "platform/os/audit_policy.h"
#include "platform/os/security.h"
#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr uint64_t SYSTEM_LOGON_ID = 0x3E7;
inline constexpr NTSTATUS STATUS_NO_SUCH_LOGON_SESSION = static_cast<NTSTATUS>(0xC000005F);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_LSA = static_cast<NTSTATUS>(0xC000000D);

// Logon types of SECURITY_LOGON_SESSION_DATA.
inline constexpr ULONG LogonTypeInteractive = 2;
inline constexpr ULONG LogonTypeNetwork = 3;
inline constexpr ULONG LogonTypeService = 5;
inline constexpr ULONG LogonTypeRemoteInteractive = 10;

// The answer of GetTokenInformation's TokenStatistics: the token's logon
// session id in AuthenticationId, its type and impersonation level.
struct TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
  int64_t ExpirationTime;
  TOKEN_TYPE TokenType;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  DWORD DynamicCharged;
  DWORD DynamicAvailable;
  DWORD GroupCount;
  DWORD PrivilegeCount;
  LUID ModifiedId;
};

struct LSA_UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  WCHAR* Buffer;
};

// The fields this layer fills; the texts and the SID live in the same
// buffer, freed whole with LsaFreeReturnBuffer.
struct SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  LSA_UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  PSID Sid;  // null when the session has none
};
using PSECURITY_LOGON_SESSION_DATA = SECURITY_LOGON_SESSION_DATA*;

// STATUS_NO_SUCH_LOGON_SESSION for a session the machine does not list,
// STATUS_INVALID_PARAMETER_LSA for null arguments.
NTSTATUS LsaGetLogonSessionData(LUID* logonId, PSECURITY_LOGON_SESSION_DATA* sessionData);
NTSTATUS LsaFreeReturnBuffer(PVOID buffer);

namespace Detail {
struct TokenData;
}
// The statistics GetTokenInformation answers for a token.
TOKEN_STATISTICS TokenStatisticsOf(const Detail::TokenData& token, uint64_t tokenId);

}  // namespace Vexo::Os
