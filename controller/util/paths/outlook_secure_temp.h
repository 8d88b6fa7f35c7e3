// The Outlook secure temp folders that a user's Office versions configure.
#pragma once

#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

// For each Office version from the oldest to the newest, the value
// "OutlookSecureTempFolder" (at most 260 characters) of
// HKCU\SOFTWARE\Microsoft\Office\<version>\Outlook\Security, read from the
// current user's root while the token (when given) is impersonated; the
// versions without the value are left out. Nothing when the token cannot be
// impersonated.
std::vector<std::u16string> GetOutlookSecureTempFolder(Os::HANDLE token);

}  // namespace Vexo::Controller
