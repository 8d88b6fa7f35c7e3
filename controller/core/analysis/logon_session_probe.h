// Whether a token belongs to an interactive logon: its logon session (from
// the token's statistics) asked of Secur32, bound once per process by name;
// when the library or either function is missing the probe answers no for
// the life of the process.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Controller {

// True when the token's logon session has a SID and is of logon type 2
// (interactive) or 10 (remote interactive). Null tokens, unreadable
// statistics and unknown sessions answer false.
bool IsInteractiveLogonToken(Os::HANDLE token);

// Forgets the binding (tests install machines with and without Secur32).
void ResetLogonSessionProbeForTesting();

}  // namespace Vexo::Controller
