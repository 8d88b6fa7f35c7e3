// The machine's audit policy (advapi32 AuditQuerySystemPolicy,
// AuditSetSystemPolicy, AuditFree, bound by name: modules.h lists them under
// "advapi32") and the privilege calls that guard it (LookupPrivilegeValueW,
// AdjustTokenPrivileges).
//
// The policy is a table of auditing flags by subcategory GUID (a
// subcategory not set reads 0: no auditing). Setting it needs the security
// privilege ("SeSecurityPrivilege") enabled in the process's token, as on
// Windows; without it AuditSetSystemPolicy fails with
// ERROR_PRIVILEGE_NOT_HELD. The service's token holds the privilege,
// disabled, unless a test takes it away. Every set is counted so that tests
// can tell a write from a read.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/os/guid.h"
#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr ULONG POLICY_AUDIT_EVENT_SUCCESS = 0x1;
inline constexpr ULONG POLICY_AUDIT_EVENT_FAILURE = 0x2;

struct AUDIT_POLICY_INFORMATION {
  GUID AuditSubCategoryGuid;
  ULONG AuditingInformation;
  GUID AuditCategoryGuid;
};
using PAUDIT_POLICY_INFORMATION = AUDIT_POLICY_INFORMATION*;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

// One array of `count` entries, freed with AuditFree; FALSE with
// ERROR_INVALID_PARAMETER for no GUIDs.
BOOLEAN AuditQuerySystemPolicy(const GUID* subCategoryGuids, ULONG policyCount, PAUDIT_POLICY_INFORMATION* policy);
BOOLEAN AuditSetSystemPolicy(const AUDIT_POLICY_INFORMATION* policy, ULONG policyCount);
void AuditFree(PVOID buffer);

// Only "SeSecurityPrivilege" is known (others: ERROR_NO_SUCH_PRIVILEGE).
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid);
// Enables or disables the security privilege of the process's token; a null
// token fails with ERROR_INVALID_HANDLE; a token without the privilege
// succeeds with ERROR_NOT_ALL_ASSIGNED, as on Windows.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

// ---- the machine side ----
struct AuditPolicyEntry {
  GUID subcategory;
  ULONG flags;
};

struct AuditPolicyState {
  std::vector<AuditPolicyEntry> entries{};
  bool privilegeHeld = true;  // the service's token holds the security privilege
  bool queryFails = false;    // AuditQuerySystemPolicy fails (ERROR_ACCESS_DENIED)
};

void SetAuditPolicyState(const AuditPolicyState& state);
AuditPolicyState CurrentAuditPolicyState();
// The flags of one subcategory (0 when not set).
ULONG AuditPolicyFlags(const GUID& subcategory);
// AuditSetSystemPolicy calls that changed the policy, and whether the
// privilege is enabled now.
size_t AuditPolicyWrites();
// The entries AuditSetSystemPolicy set since the last call, in order.
std::vector<AuditPolicyEntry> TakeAuditPolicySets();
bool SecurityPrivilegeEnabled();

class ScopedAuditPolicy {
 public:
  explicit ScopedAuditPolicy(const AuditPolicyState& state);
  ~ScopedAuditPolicy();
  ScopedAuditPolicy(const ScopedAuditPolicy&) = delete;
  ScopedAuditPolicy& operator=(const ScopedAuditPolicy&) = delete;

 private:
  AuditPolicyState m_previous;
};

}  // namespace Vexo::Os
