// Handles and the calling thread's last error, shared by every subject of the
// simulated machine (see machine.h for the style of these calls).
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Closes a handle of any kind from the machine's table (file, directory,
// device, token, process, find handle). Pseudo handles close as a no-op.
// FALSE with ERROR_INVALID_HANDLE for anything else.
BOOL CloseHandle(HANDLE handle);

// The calling thread's last error, as every BOOL/handle-returning call of the
// machine leaves it on failure.
DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace Vexo::Os
