// Ending processes of the simulated machine: TerminateProcess records the
// exit code and the end time, a wait on a process handle reports an ended
// process as signalled, and GetExitCodeProcess answers STILL_ACTIVE while it
// runs. An ended process can no longer be opened.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Needs PROCESS_TERMINATE; an ended process gives ERROR_ACCESS_DENIED.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Process handles only (SYNCHRONIZE): WAIT_OBJECT_0 when the process has
// ended, WAIT_TIMEOUT otherwise (nothing ends a process while waiting).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Needs PROCESS_QUERY_LIMITED_INFORMATION.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// Test side: the exit code of a process of the table once it has ended
// (nothing while it runs or when there is no such process), and its end.
std::optional<DWORD> SimProcessExitCode(DWORD processId);
uint64_t SimProcessExitTime(DWORD processId);

}  // namespace Vexo::Os
