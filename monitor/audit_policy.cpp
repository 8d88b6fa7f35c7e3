/*
 * Makes sure four audit subcategories of the system audit policy carry their required flags, and
 * keeps any flags already set. EnsureAuditPolicy reads all four entries in one query. It ORs the
 * missing flags into each entry that lacks some, then writes those entries back one at a time
 * through SetAuditSubcategory. SetAuditSubcategory opens the process token and enables
 * SeSecurityPrivilege only around the write. Each Advapi32 export is reached through a BoundAdvapi
 * that keeps the library loaded for one scope. A failed write is traced and makes the result
 * false, but the remaining entries are still written.
 */
#include "monitor/audit_policy.h"

#include <iterator>

#include "monitor/module_trace.h"
#include "platform/os/handles.h"
#include "platform/os/modules.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"

namespace Vexo::Monitor {

namespace {

// One subcategory GUID paired with the flag bits that must be present in its AuditingInformation;
// bits beyond these are kept as found.
struct RequiredAudit {
  Os::GUID subcategory;
  Os::ULONG flags;
};

// Logon, Logoff, Security System Extension, Other Object Access Events.
constexpr RequiredAudit kRequiredAudits[] = {
    {{0x0CCE9215, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}}, 3},
    {{0x0CCE9216, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}}, 1},
    {{0x0CCE9211, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}}, 1},
    {{0x0CCE9227, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}}, 3},
};
// Sets both the length of the GUID array passed to the query and the number of entries read back
// from its result.
constexpr size_t kAuditCount = std::size(kRequiredAudits);

using AuditQueryFunction = Os::BOOLEAN(const Os::GUID*, Os::ULONG, Os::PAUDIT_POLICY_INFORMATION*);
using AuditSetFunction = Os::BOOLEAN(const Os::AUDIT_POLICY_INFORMATION*, Os::ULONG);
using AuditFreeFunction = void(Os::PVOID);

// "Advapi32.dll" loaded for one call and the function bound by name.
class BoundAdvapi {
 public:
  // m_address stays null when either the load or the lookup fails, so As returns null and callers
  // skip the call; the last error is traced in both cases.
  explicit BoundAdvapi(const char* function) : m_module(Os::LoadLibraryExA("Advapi32.dll", nullptr, 0)) {
    if (m_module != nullptr) m_address = Os::GetProcAddress(m_module, function);
    if (m_address == nullptr) {
      Trace().Message(kTraceGuest, Os::kTraceLevelError, 40, "{} not bound: {}", function, Os::GetLastError());
    }
  }
  // The library is unloaded when the object leaves scope, so a pointer from As must not be called
  // after that; each caller keeps its call inside the scope.
  ~BoundAdvapi() {
    if (m_module != nullptr) Os::FreeLibrary(m_module);
  }
  BoundAdvapi(const BoundAdvapi&) = delete;
  BoundAdvapi& operator=(const BoundAdvapi&) = delete;

  // Casts the bound address to the caller's function type; nothing checks that the export really
  // has that signature.
  template <class Function>
  Function* As() const {
    return reinterpret_cast<Function*>(m_address);
  }

 private:
  Os::HMODULE m_module;
  Os::FARPROC m_address = nullptr;
};

}  // namespace

// Builds a one-entry privilege list for SeSecurityPrivilege, with attributes SE_PRIVILEGE_ENABLED
// when enable is true and 0 otherwise, and applies it to token, which needs adjust-privileges
// access. Returns false after tracing when the name lookup or the adjustment fails.
bool EnableSecurityPrivilege(Os::HANDLE token, bool enable) {
  Os::TOKEN_PRIVILEGES privileges{};
  if (!Os::LookupPrivilegeValueW(nullptr, u"SeSecurityPrivilege", &privileges.Privileges[0].Luid)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 41, "privilege lookup failed: {}", Os::GetLastError());
    return false;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = enable ? Os::SE_PRIVILEGE_ENABLED : 0;
  if (!Os::AdjustTokenPrivileges(token, 0, &privileges, sizeof privileges, nullptr, nullptr)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 42, "privilege adjustment failed: {}", Os::GetLastError());
    return false;
  }
  return true;
}

bool SetAuditSubcategory(const Os::AUDIT_POLICY_INFORMATION& entry) {
  Os::HANDLE token = nullptr;
  // Only TOKEN_ADJUST_PRIVILEGES is requested, which is all EnableSecurityPrivilege needs.
  if (!Os::OpenProcessToken(Os::GetCurrentProcess(), Os::TOKEN_ADJUST_PRIVILEGES, &token)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 43, "process token not opened: {}", Os::GetLastError());
    return false;
  }
  bool result = false;
  if (EnableSecurityPrivilege(token, true)) {
    BoundAdvapi set("AuditSetSystemPolicy");
    if (auto* function = set.As<AuditSetFunction>()) {
      // One entry per call; the function's nonzero BOOLEAN becomes true.
      result = function(&entry, 1) != 0;
      if (!result) Trace().Message(kTraceGuest, Os::kTraceLevelError, 44, "audit set failed: {}", Os::GetLastError());
    }
    // The privilege is turned off again whether or not the write succeeded; the result of this
    // call is ignored.
    EnableSecurityPrivilege(token, false);
  }
  Os::CloseHandle(token);
  return result;
}

bool EnsureAuditPolicy() {
  // The query takes a plain GUID array, so the subcategories are copied out in table order; the
  // loop below reads policy[index] as the entry for kRequiredAudits[index].
  Os::GUID subcategories[kAuditCount];
  for (size_t index = 0; index < kAuditCount; ++index) subcategories[index] = kRequiredAudits[index].subcategory;
  Os::PAUDIT_POLICY_INFORMATION policy = nullptr;
  {
    // The library is unloaded at the end of this block, but policy, allocated by the query,
    // outlives it and is released through AuditFree below.
    BoundAdvapi query("AuditQuerySystemPolicy");
    auto* function = query.As<AuditQueryFunction>();
    if (function == nullptr) return false;
    // A call that reports success but leaves policy null also counts as failure, so the loop below
    // never reads through null.
    if (!function(subcategories, static_cast<Os::ULONG>(kAuditCount), &policy) || policy == nullptr) {
      Trace().Message(kTraceGuest, Os::kTraceLevelError, 45, "audit query failed: {}", Os::GetLastError());
      return false;
    }
  }
  bool result = true;
  for (size_t index = 0; index < kAuditCount; ++index) {
    // A copy, so the queried array is left as returned; only the copy's flags are raised before it
    // is written.
    Os::AUDIT_POLICY_INFORMATION entry = policy[index];
    const Os::ULONG required = kRequiredAudits[index].flags;
    // Example: stored 1 with required 3 gives 1 & 3 = 1, not 3, so the entry is written as 1 | 3 =
    // 3; stored 3 or 7 is left alone.
    if ((entry.AuditingInformation & required) == required) continue;
    entry.AuditingInformation |= required;
    if (!SetAuditSubcategory(entry)) result = false;
  }
  {
    // The buffer is freed even when a write failed; if AuditFree cannot be bound, it is not
    // released.
    BoundAdvapi release("AuditFree");
    if (auto* function = release.As<AuditFreeFunction>()) function(policy);
  }
  Trace().Message(kTraceGuest, Os::kTraceLevelInformation, 46, "audit policy: {}", result ? "TRUE" : "FALSE");
  return result;
}

}  // namespace Vexo::Monitor
