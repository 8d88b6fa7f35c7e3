// IsWow64GuestMachineSupported of kernel32, which not every Windows version
// has: looked up by name once and kept for the life of the library.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Controller {

using IsWow64GuestMachineSupportedFunction = Os::HRESULT (*)(Os::USHORT machine, Os::BOOL* supported);

// The bound function; null when kernel32 or the function is missing. The
// lookup is made by the first call (not by a static initialiser, which could
// run before the machine layer's own static objects exist) and kept.
IsWow64GuestMachineSupportedFunction BoundIsWow64GuestMachineSupported();

// Forgets the binding, so that the next call looks the function up on the
// machine a test installed.
void ResetIsWow64GuestMachineSupportedForTesting();

}  // namespace Vexo::Controller
