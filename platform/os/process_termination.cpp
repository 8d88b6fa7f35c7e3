/*
 * Ends and queries processes of the simulated machine, each call holding the machine lock. Handle
 * calls resolve the handle through ProcessOfHandle with the access right they need, then read or
 * set the entry's optional exitCode, whose presence marks the process as ended.
 */
#include "platform/os/process_termination.h"

#include "platform/os/clock.h"
#include "platform/os/machine_state.h"
#include "platform/os/processes.h"

namespace Vexo::Os {

using Detail::FailWith;

namespace {

// ProcessOfHandle answers a const entry; scanning the model's table for the same address yields a
// writable one, and a null input gives null.
ProcessEntry* MutableProcess(Detail::MachineState& machine, const ProcessEntry* found) {
  for (ProcessEntry& process : machine.model.processes) {
    if (&process == found) {
      return &process;
    }
  }
  return nullptr;
}

}  // namespace

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  ProcessEntry* entry = MutableProcess(*machine, Detail::ProcessOfHandle(*machine, process, PROCESS_TERMINATE, error));
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  if (entry->exitCode) {
    return FailWith<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  // Even exit code 0 marks the process ended, since only the presence of exitCode is tested.
  entry->exitCode = exitCode;
  entry->exitTime = SystemFileTime();
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD /*milliseconds*/) {
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, handle, SYNCHRONIZE, error);
  if (entry == nullptr) {
    return FailWith<DWORD>(error, WAIT_FAILED);
  }
  return entry->exitCode ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  if (exitCode == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  *exitCode = entry->exitCode.value_or(STILL_ACTIVE);
  return 1;
}

std::optional<DWORD> SimProcessExitCode(DWORD processId) {
  Detail::MachineLock machine;
  const ProcessEntry* entry = Detail::FindProcess(*machine, processId);
  // An unknown id and a running process both give nothing.
  return entry != nullptr ? entry->exitCode : std::nullopt;
}

uint64_t SimProcessExitTime(DWORD processId) {
  Detail::MachineLock machine;
  const ProcessEntry* entry = Detail::FindProcess(*machine, processId);
  return entry != nullptr ? entry->exitTime : 0;
}

}  // namespace Vexo::Os
