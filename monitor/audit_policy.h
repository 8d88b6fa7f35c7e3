// Raising the Windows audit policy of the four subcategories the
// monitoring needs, best effort.
#pragma once

#include "platform/os/audit_policy.h"

namespace Vexo::Monitor {

// Queries the four subcategories and adds the missing required flags to
// each; true when every needed change was made.
bool EnsureAuditPolicy();
// Sets one entry with the security privilege enabled for the call.
bool SetAuditSubcategory(const Os::AUDIT_POLICY_INFORMATION& entry);
bool EnableSecurityPrivilege(Os::HANDLE token, bool enable);

}  // namespace Vexo::Monitor
