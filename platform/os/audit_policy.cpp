/*
 * Simulates the machine's audit policy and the security privilege that guards writes to it, all in
 * globals behind one mutex. A test seeds g_state with SetAuditPolicyState or ScopedAuditPolicy,
 * and AuditQuerySystemPolicy reads flags from its entries. AuditSetSystemPolicy updates or appends
 * entries only after AdjustTokenPrivileges has enabled the privilege, which in turn needs
 * privilegeHeld. Each successful set adds to g_writes and g_sets, which tests read back through
 * AuditPolicyWrites and TakeAuditPolicySets.
 */
#include "platform/os/audit_policy.h"

#include <cstring>
#include <mutex>

#include "platform/os/handles.h"

namespace Vexo::Os {

namespace {

// The LUID that LookupPrivilegeValueW hands out and that AdjustTokenPrivileges expects back.
constexpr LUID kSecurityPrivilege{8, 0};

std::mutex g_mutex;
AuditPolicyState g_state;
// Successful AuditSetSystemPolicy calls since the last SetAuditPolicyState.
size_t g_writes = 0;
// Every entry written, in call order, until TakeAuditPolicySets drains it.
std::vector<AuditPolicyEntry> g_sets;
// Whether the privilege is enabled now; every SetAuditPolicyState turns it off.
bool g_privilegeEnabled = false;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The category of the published subcategories {0CCE92xx-69AE-11D9-BED3-505054503030}:
// the categories {6997984x-797A-11D9-BED3-505054503030} by the subcategory's range.
GUID CategoryOf(const GUID& subcategory) {
  // Starts from the first category and adds one to Data1 for each later range. Only the
  // subcategory's Data1 is compared, and a value outside all three ranges gives GUID{}.
  GUID category{0x69979848, 0x797A, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
  const DWORD number = subcategory.Data1;
  if (number >= 0x0CCE9210 && number <= 0x0CCE9214) return category;  // System
  category.Data1 += 1;
  if (number >= 0x0CCE9215 && number <= 0x0CCE921C) return category;  // Logon/Logoff
  category.Data1 += 1;
  if (number >= 0x0CCE921D && number <= 0x0CCE9227) return category;  // Object Access
  return GUID{};
}

// The caller must hold g_mutex. Answers the first matching entry's flags, or 0 for a subcategory
// not in the table.
ULONG FlagsLocked(const GUID& subcategory) {
  for (const AuditPolicyEntry& entry : g_state.entries) {
    if (SameGuid(entry.subcategory, subcategory)) return entry.flags;
  }
  return 0;
}

}  // namespace

// Each call returns a new array of policyCount entries in the caller's order, owned by the caller
// until AuditFree. Argument checks come before the queryFails check, so a null array still gives
// ERROR_INVALID_PARAMETER.
BOOLEAN AuditQuerySystemPolicy(const GUID* subCategoryGuids, ULONG policyCount, PAUDIT_POLICY_INFORMATION* policy) {
  if (subCategoryGuids == nullptr || policyCount == 0 || policy == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(g_mutex);
  if (g_state.queryFails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  auto* entries = new AUDIT_POLICY_INFORMATION[policyCount];
  for (ULONG index = 0; index < policyCount; ++index) {
    entries[index].AuditSubCategoryGuid = subCategoryGuids[index];
    entries[index].AuditingInformation = FlagsLocked(subCategoryGuids[index]);
    entries[index].AuditCategoryGuid = CategoryOf(subCategoryGuids[index]);
  }
  *policy = entries;
  return 1;
}

// Argument errors are reported before the privilege check. Every entry matching a subcategory has
// its flags overwritten, and an unmatched subcategory is appended. Example: one call with one
// known and one new GUID updates one entry, appends one, adds two items to g_sets and adds 1 to
// g_writes.
BOOLEAN AuditSetSystemPolicy(const AUDIT_POLICY_INFORMATION* policy, ULONG policyCount) {
  if (policy == nullptr || policyCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(g_mutex);
  if (!g_privilegeEnabled) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return 0;
  }
  for (ULONG index = 0; index < policyCount; ++index) {
    bool found = false;
    for (AuditPolicyEntry& entry : g_state.entries) {
      if (SameGuid(entry.subcategory, policy[index].AuditSubCategoryGuid)) {
        entry.flags = policy[index].AuditingInformation;
        found = true;
      }
    }
    if (!found) g_state.entries.push_back({policy[index].AuditSubCategoryGuid, policy[index].AuditingInformation});
    g_sets.push_back({policy[index].AuditSubCategoryGuid, policy[index].AuditingInformation});
  }
  ++g_writes;
  return 1;
}

void AuditFree(PVOID buffer) { delete[] static_cast<AUDIT_POLICY_INFORMATION*>(buffer); }

// The system name is ignored; the name must equal the text SeSecurityPrivilege exactly, letter
// case included.
BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, LUID* luid) {
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (std::u16string_view(name) != u"SeSecurityPrivilege") {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return 0;
  }
  *luid = kSecurityPrivilege;
  return 1;
}

// disableAllPrivileges turns the privilege off without reading newState. Only the first entry of
// newState is examined. The call returns TRUE even when that entry names an unknown or unheld
// privilege, and reports this only through GetLastError as ERROR_NOT_ALL_ASSIGNED.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState, DWORD,
                           TOKEN_PRIVILEGES*, DWORD*) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard lock(g_mutex);
  if (disableAllPrivileges) {
    g_privilegeEnabled = false;
    SetLastError(0);
    return 1;
  }
  if (newState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool assigned = true;
  for (DWORD index = 0; index < newState->PrivilegeCount && index < 1; ++index) {
    const LUID_AND_ATTRIBUTES& entry = newState->Privileges[index];
    if (entry.Luid.LowPart != kSecurityPrivilege.LowPart || entry.Luid.HighPart != kSecurityPrivilege.HighPart ||
        !g_state.privilegeHeld) {
      assigned = false;
      continue;
    }
    // An entry for the held privilege without SE_PRIVILEGE_ENABLED turns the privilege off.
    g_privilegeEnabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  SetLastError(assigned ? 0 : ERROR_NOT_ALL_ASSIGNED);
  return 1;
}

// The write count, the recorded sets and the enabled flag are reset along with the table, so each
// test starts with the privilege disabled.
void SetAuditPolicyState(const AuditPolicyState& state) {
  std::lock_guard lock(g_mutex);
  g_state = state;
  g_writes = 0;
  g_sets.clear();
  g_privilegeEnabled = false;
}

AuditPolicyState CurrentAuditPolicyState() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

ULONG AuditPolicyFlags(const GUID& subcategory) {
  std::lock_guard lock(g_mutex);
  return FlagsLocked(subcategory);
}

size_t AuditPolicyWrites() {
  std::lock_guard lock(g_mutex);
  return g_writes;
}

// Swapping with an empty vector means the next call sees only later sets.
std::vector<AuditPolicyEntry> TakeAuditPolicySets() {
  std::lock_guard lock(g_mutex);
  std::vector<AuditPolicyEntry> sets;
  sets.swap(g_sets);
  return sets;
}

bool SecurityPrivilegeEnabled() {
  std::lock_guard lock(g_mutex);
  return g_privilegeEnabled;
}

// Saves the current state before installing the new one. The destructor restores it, which also
// clears writes and recorded sets and disables the privilege.
ScopedAuditPolicy::ScopedAuditPolicy(const AuditPolicyState& state) : m_previous(CurrentAuditPolicyState()) {
  SetAuditPolicyState(state);
}

ScopedAuditPolicy::~ScopedAuditPolicy() { SetAuditPolicyState(m_previous); }

}  // namespace Vexo::Os
