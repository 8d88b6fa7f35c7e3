// Modules of the simulated machine and run-time lookup of their functions.
// Code that binds a function by name (a function that not every Windows
// version has) goes through GetProcAddress, which answers the address of this
// layer's function of that name, or null with ERROR_PROC_NOT_FOUND when the
// machine lists the function as missing. The WOW64 memory calls
// (NtWow64QueryInformationProcess64, NtWow64ReadVirtualMemory64) exist only
// for a 32-bit process on a 64-bit machine, as in the 32-bit ntdll.
//
// Modules: "ntdll", "kernel32" and "kernelbase" are always loaded, with or
// without an installed machine, so that a function bound when a library
// loads is found; "psapi" once LoadLibraryExA loads it (installing or
// uninstalling a machine unloads it). Names compare without case, ".dll"
// optional. A machine's missing functions apply to lookups made while it is
// installed: code that keeps an address bound earlier keeps it.
//
// The functions bound by name: ntdll NtCreateFile, NtOpenFile,
// NtQueryDirectoryFile, NtQueryEaFile, NtSetEaFile, NtClose,
// NtQueryInformationProcess, NtWow64QueryInformationProcess64,
// NtWow64ReadVirtualMemory64, RtlGetVersion, RtlInitUnicodeString; kernel32
// IsWow64Process, IsWow64Process2, GetProcessInformation,
// QueryFullProcessImageNameW, IsWow64GuestMachineSupported,
// Wow64DisableWow64FsRedirection, Wow64RevertWow64FsRedirection,
// GetSystemWow64DirectoryW and the K32 forms of the psapi calls; kernelbase
// GetSystemWow64Directory2W; psapi EnumProcesses, GetProcessImageFileNameW,
// GetModuleFileNameExW; wevtapi (loaded by LoadLibraryExA) EvtQuery,
// EvtCreateRenderContext, EvtNext, EvtRender, EvtClose, EvtGetQueryInfo;
// advapi32 (loaded by LoadLibraryExA) AuditQuerySystemPolicy,
// AuditSetSystemPolicy, AuditFree; secur32 (loaded by LoadLibraryExA)
// LsaGetLogonSessionData, LsaFreeReturnBuffer.
//
// The maker's libraries are modules of the process outside Windows: each
// registers the functions that code binds by name while it is loaded, and
// its module answers GetModuleHandleA from then until it is removed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/win_types.h"

namespace Vexo::Os {

struct HModuleTag;
using HMODULE = HModuleTag*;
using FARPROC = void (*)();

// Null with ERROR_MOD_NOT_FOUND when the module is not loaded.
HMODULE GetModuleHandleA(LPCSTR moduleName);

// Loads (counts a use of) one of the modules above; flags are ignored.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags);
BOOL FreeLibrary(HMODULE module);

FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// A library module of the process ("kvlutil") and its functions by name; a
// second registration of the name replaces the functions and keeps the
// handle. A machine's missing functions apply to them as to the others.
void RegisterLibraryModule(std::string_view name, std::vector<std::pair<std::string, FARPROC>> functions);
// The library is unloaded: its module is no longer found.
void RemoveLibraryModule(std::string_view name);

}  // namespace Vexo::Os
