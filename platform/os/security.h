// Security calls of the simulated machine: SIDs, access tokens, impersonation
// of the calling thread, account lookup and file owners.
//
// Every process of the machine has a primary token {user SID, session id}.
// Impersonation belongs to the calling thread (a thread-local token, like the
// Windows thread token) and decides the thread's effective user: registry's
// current-user root, file access checks, drive visibility, user folders.
// Token access masks are checked as Windows checks them (TOKEN_DUPLICATE to
// duplicate, TOKEN_QUERY to query, TOKEN_IMPERSONATE to set on a thread).
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Token access rights.
inline constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
inline constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
inline constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
inline constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;

enum TOKEN_TYPE : uint32_t {
  TokenPrimary = 1,
  TokenImpersonation = 2,
};

enum SECURITY_IMPERSONATION_LEVEL : uint32_t {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

enum TOKEN_INFORMATION_CLASS : uint32_t {
  TokenUser = 1,
  TokenStatistics = 10,  // TOKEN_STATISTICS (logon_sessions.h)
  TokenSessionId = 12,
  TokenIntegrityLevel = 25,  // set only (restricted_tokens.h)
};

enum SID_NAME_USE : uint32_t {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

// TokenUser answer: the structure, with the SID's bytes after it in the same
// buffer.
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

enum SE_OBJECT_TYPE : uint32_t {
  SE_FILE_OBJECT = 1,
};

using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;

struct ACL;

// Frees memory that ConvertStringSidToSidW and GetSecurityInfo handed out;
// answers null.
HLOCAL LocalFree(HLOCAL memory);

// "S-1-5-21-..." to a binary SID from LocalAlloc (LocalFree it).
// FALSE with ERROR_INVALID_SID for a malformed text.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// The account name and domain of a SID on this machine (the system name is
// ignored: only the local machine answers). Buffer lengths are in units; a
// call whose buffers are too small answers ERROR_INSUFFICIENT_BUFFER with
// both lengths set to what is needed, NULs included; on success they hold
// the texts' lengths. ERROR_NONE_MAPPED for an unknown SID.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, DWORD* nameLength, LPWSTR domain, DWORD* domainLength,
                       SID_NAME_USE* use);

// Opens the primary token of a process handle that has query access.
BOOL OpenProcessToken(HANDLE process, ACCESS_MASK desiredAccess, PHANDLE token);

// A new token with the same user and session; access 0 copies the source's
// access. An impersonation token cannot be raised above its source's level.
BOOL DuplicateTokenEx(HANDLE existingToken, ACCESS_MASK desiredAccess, void* tokenAttributes,
                      SECURITY_IMPERSONATION_LEVEL impersonationLevel, TOKEN_TYPE tokenType, PHANDLE newToken);

// Sets the calling thread's token: `thread` must be null or point to the
// current-thread pseudo handle; the token must be an impersonation token
// (ERROR_BAD_TOKEN_TYPE otherwise); a null token ends the impersonation.
BOOL SetThreadToken(PHANDLE thread, HANDLE token);

// Impersonates a primary or impersonation token on the calling thread.
BOOL ImpersonateLoggedOnUser(HANDLE token);

// Ends the calling thread's impersonation.
BOOL RevertToSelf();

// TokenUser (TOKEN_USER with the SID) and TokenSessionId (DWORD). A buffer
// too small answers ERROR_INSUFFICIENT_BUFFER (ERROR_BAD_LENGTH for the
// fixed-size session id) with the size needed in `returnLength`.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         DWORD* returnLength);

// The owner of a file opened with READ_CONTROL (GENERIC_READ includes it):
// `owner` points into the self-relative security descriptor given in
// `securityDescriptor`, which the caller frees with LocalFree. Only
// SE_FILE_OBJECT and OWNER_SECURITY_INFORMATION are simulated; group, DACL
// and SACL come back null. Answers a Win32 error code.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner,
                      PSID* group, ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* securityDescriptor);

}  // namespace Vexo::Os
