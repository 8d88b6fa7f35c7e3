/*
 * Builds the restricted token in one constructor pass. The steps are a new-credentials logon, a
 * restricted copy with the Local System and Administrators SIDs deny-only, a medium integrity
 * label, and then impersonation. Each failure closes what was opened so far and leaves m_token
 * null. Only a token the thread actually impersonates is kept, and End reverts and closes it.
 */
#include "decoy/restricted_impersonation.h"

#include "decoy/decoy_trace.h"
#include "platform/os/handles.h"
#include "platform/os/restricted_tokens.h"
#include "platform/os/security.h"

namespace Vexo::Decoy {
namespace {

// The new-credentials logon keeps the caller's local identity: the
// credentials are placeholders, one character each.
constexpr char16_t kPlaceholder[] = u".";
// The string SID of the medium mandatory integrity level, converted below and freed with
// LocalFree.
constexpr char16_t kMediumIntegritySid[] = u"S-1-16-8192";

void TraceFailure(const char* step) {
  DecoyTrace().Message(kTraceSecurity, Os::kTraceLevelError, kMsgImpersonationFailed,
                       "restricted impersonation: {} failed, error {}", step, Os::GetLastError());
}

}  // namespace

ImpersonateRestrictedUser::ImpersonateRestrictedUser() {
  Os::HANDLE logon = nullptr;
  if (Os::LogonUserW(kPlaceholder, kPlaceholder, kPlaceholder, Os::LOGON32_LOGON_NEW_CREDENTIALS,
                     Os::LOGON32_PROVIDER_DEFAULT, &logon) != 1) {
    return;
  }
  // Buffers are sized for the largest possible SID, so CreateWellKnownSid cannot run short.
  Os::BYTE system[Os::SECURITY_MAX_SID_SIZE] = {};
  Os::BYTE administrators[Os::SECURITY_MAX_SID_SIZE] = {};
  Os::DWORD systemSize = sizeof(system);
  Os::DWORD administratorsSize = sizeof(administrators);
  if (Os::CreateWellKnownSid(Os::WinLocalSystemSid, nullptr, system, &systemSize) == 0 ||
      Os::CreateWellKnownSid(Os::WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize) == 0) {
    Os::CloseHandle(logon);
    return;
  }
  // Passed as SIDs to disable with attributes 0, these groups stay in the token but only ever deny
  // access.
  const Os::SID_AND_ATTRIBUTES disabled[] = {{system, 0}, {administrators, 0}};
  Os::HANDLE restricted = nullptr;
  if (Os::CreateRestrictedToken(logon, 0, 2, disabled, 0, nullptr, 0, nullptr, &restricted) == 0) {
    TraceFailure("CreateRestrictedToken");
    Os::CloseHandle(logon);
    return;
  }
  Os::PSID medium = nullptr;
  if (Os::ConvertStringSidToSidW(kMediumIntegritySid, &medium) == 0) {
    TraceFailure("ConvertStringSidToSidW");
    Os::CloseHandle(restricted);
    Os::CloseHandle(logon);
    return;
  }
  Os::TOKEN_MANDATORY_LABEL label{{medium, Os::SE_GROUP_INTEGRITY}};
  const bool levelSet =
      Os::SetTokenInformation(restricted, Os::TokenIntegrityLevel, &label, Os::GetLengthSid(medium) + 8) != 0;
  if (!levelSet) {
    TraceFailure("SetTokenInformation");
  }
  // Impersonation is attempted only with the medium label in place, so the thread never runs under
  // the restricted token at the logon's own level.
  const bool impersonating = levelSet && Os::ImpersonateLoggedOnUser(restricted) != 0;
  if (levelSet && !impersonating) {
    TraceFailure("ImpersonateLoggedOnUser");
  }
  Os::LocalFree(medium);
  if (impersonating) {
    m_token = restricted;
  } else {
    Os::CloseHandle(restricted);
  }
  // The logon token only served to derive the restricted one and is closed on every path.
  Os::CloseHandle(logon);
}

// RevertToSelf runs only when construction succeeded, so a failed construction never reverts an
// impersonation the thread already had.
void ImpersonateRestrictedUser::End() {
  if (m_token != nullptr) {
    Os::RevertToSelf();
    Os::CloseHandle(m_token);
    m_token = nullptr;
  }
}

}  // namespace Vexo::Decoy
