// Facts of other processes: their image path, their environment block and
// their current directory, read from their process structures (the 32-bit
// layout for x86 and ARM32 processes, the 64-bit one through the WOW64
// calls for x64 and Arm64 processes). The ntdll calls are looked up by name
// on first use and kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/processes.h"
#include "platform/os/win_types.h"

class IVexoInterface;

namespace Vexo::Controller {

// What a process-structure call answers when its ntdll function is missing.
inline constexpr Os::NTSTATUS kMissingProcessFunctionError = 1287;

// The largest environment block read from another process. The size comes
// from the other process's memory; a larger one is refused rather than
// sizing an allocation.
inline constexpr uint64_t kMostEnvironmentBlockBytes = uint64_t{1} << 20;

// The image path of a process: "SYSTEM" for the System process (4), empty
// for ids 0 and 0xFFFFFFFF. Otherwise the host's process history's path
// (when a service provider is given, and the process started before `time`
// or no time is given), else the process's own image name in extended-length
// form, unless the process was created after `time` (the id then belongs to
// a newer process). Empty when neither knows it.
std::u16string GetProcessImagePathByPid(IVexoInterface* serviceProvider, uint64_t processId, uint64_t time);

// The process's environment block (NAME=value strings, each NUL-ended, then
// an empty one), from the allocator library (free it with Pfree); it always
// ends with two NUL units. Null when the process cannot be read, has no
// environment, or its size exceeds kMostEnvironmentBlockBytes.
char16_t* ReadProcessEnvironmentBlock(uint64_t processId);

// The value of the first NAME=value string of the block for which "%" NAME
// "%" equals `variable` exactly; empty when none does or the block is null.
std::u16string LookupVariableInBlock(const char16_t* block, std::u16string_view variable);

// The process's current directory (as it keeps it, with its trailing '\');
// empty on any failure.
std::u16string ReadProcessCurrentDirectory(uint64_t processId);

// The ntdll calls: basic information in the caller's and in 64-bit layout,
// and a read of another process's memory at a 64-bit address (true only
// when the whole range was read). A missing function answers
// kMissingProcessFunctionError or false.
Os::NTSTATUS QueryProcessBasicInformation(Os::HANDLE process, Os::PROCESS_BASIC_INFORMATION& information);
Os::NTSTATUS QueryProcessBasicInformation64(Os::HANDLE process, Os::PROCESS_BASIC_INFORMATION64& information);
bool ReadProcessMemory64(Os::HANDLE process, uint64_t address, void* buffer, uint64_t size);

// Forgets the looked-up functions, so that the next call looks again.
void ResetProcessCallsForTesting();

}  // namespace Vexo::Controller
