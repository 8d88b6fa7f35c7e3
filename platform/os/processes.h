// Processes of the simulated machine: opening them, their image paths,
// creation times, architecture, and reading their memory.
//
// Each process has an address space holding what other processes read of it:
// its process environment block and process parameters, with the current
// directory (DOS path, ending in '\'), image path, command line and
// environment block (NAME=value strings, each NUL-ended, then an empty one)
// at the offsets Windows uses:
//   32-bit: PEB 472 bytes, parameters at PEB+0x10; in the parameters the
//           current directory string at 0x24 (buffer at 0x28), image path at
//           0x38, command line at 0x40, environment at 0x48, environment size
//           at 0x290.
//   64-bit: PEB 708 bytes, parameters at PEB+0x20; current directory at 0x38
//           (buffer at 0x40), image path at 0x60, command line at 0x70,
//           environment at 0x80, environment size at 0x3F0.
// A 32-bit process on a 64-bit machine has both layouts, as under WOW64. A
// 64-bit process's structures lie above 4 GB, out of reach of a 32-bit
// caller's ReadProcessMemory, which is why the WOW64 calls exist. Reads
// outside the memory a process has answer a partial-copy failure.
//
// OpenProcess grants what the caller asks within what the process allows
// (a protected process allows little); each call checks the handle's access
// as Windows does.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Process access rights.
inline constexpr ACCESS_MASK PROCESS_VM_READ = 0x0010;
inline constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;

// QueryFullProcessImageNameW flag: the device form (\Device\HarddiskVolume1\...).
inline constexpr DWORD PROCESS_NAME_NATIVE = 0x00000001;

enum PROCESSINFOCLASS : uint32_t {
  ProcessBasicInformation = 0,
};

enum PROCESS_INFORMATION_CLASS : uint32_t {
  ProcessMachineTypeInfo = 9,
};

// Basic information in the caller's pointer size.
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};

// Basic information with 64-bit fields, as the WOW64 call gives it (48 bytes).
struct PROCESS_BASIC_INFORMATION64 {
  NTSTATUS ExitStatus;
  ULONG Reserved0;
  ULONG64 PebBaseAddress;
  ULONG64 AffinityMask;
  LONG BasePriority;
  ULONG Reserved1;
  ULONG64 UniqueProcessId;
  ULONG64 InheritedFromUniqueProcessId;
};

struct PROCESS_MACHINE_INFORMATION {
  USHORT ProcessMachine;
  USHORT Res0;
  DWORD MachineAttributes;
};

// Pseudo handles: the current process ((HANDLE)-1) and thread ((HANDLE)-2).
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();

// Null with ERROR_INVALID_PARAMETER for an unknown id (and for 0),
// ERROR_ACCESS_DENIED when the process does not allow the access asked.
HANDLE OpenProcess(ACCESS_MASK desiredAccess, BOOL inheritHandle, DWORD processId);

BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);

// The image path in Win32 form (flags 0) or device form; `size` gives the
// buffer's units and receives the length written without the NUL.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, DWORD* size);

// The image path (the main module: `module` must be null) in Win32 form;
// needs query and memory-read access. Answers the length copied; a buffer too
// small receives the path cut to fit.
DWORD GetModuleFileNameExW(HANDLE process, void* module, LPWSTR fileName, DWORD size);

// The image path in device form; answers its length, 0 when it does not fit.
DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size);

// The ids of every process, as many as fit.
BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);

// Basic information; the PEB address is the one the caller can use: a 32-bit
// caller gets a 32-bit process's WOW64 PEB and null for a 64-bit process.
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS informationClass, PVOID information, ULONG length,
                                   ULONG* returnLength);

// The 64-bit view of the same, for a 32-bit caller on a 64-bit machine
// (STATUS_NOT_SUPPORTED for any other caller).
NTSTATUS NtWow64QueryInformationProcess64(HANDLE process, PROCESSINFOCLASS informationClass, PVOID information,
                                          ULONG length, ULONG* returnLength);

// Reads another process's memory at a 64-bit address, for a 32-bit caller on
// a 64-bit machine.
NTSTATUS NtWow64ReadVirtualMemory64(HANDLE process, ULONG64 baseAddress, PVOID buffer, ULONG64 size,
                                    ULONG64* bytesRead);

// Reads another process's memory; a 32-bit caller reaches only addresses
// below 4 GB. FALSE with ERROR_PARTIAL_COPY when the range is not all there.
BOOL ReadProcessMemory(HANDLE process, LPCVOID baseAddress, LPVOID buffer, SIZE_T size, SIZE_T* bytesRead);

BOOL IsWow64Process(HANDLE process, BOOL* wow64Process);

// The process's machine when it runs under WOW64 (0 when it runs natively,
// including an x64 process emulated on an Arm64 machine) and the native
// machine.
BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);

// ProcessMachineTypeInfo: the machine the process's code is built for.
BOOL GetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass, LPVOID information, DWORD size);

}  // namespace Vexo::Os
