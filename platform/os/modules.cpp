/*
 * Simulates the Win32 module loader for a fixed set of system modules with made-up handles, plus
 * libraries the process registers at run time; GetModuleHandleA, LoadLibraryExA, FreeLibrary and
 * GetProcAddress answer from both. System modules come from kModules and their functions from
 * Exports. Whether an optional module is loaded is a use count in the machine's loadedLibraries. A
 * function can be hidden by the model's missingFunctions or, for the WoW64-only ones, by the
 * current process not being WoW64. Registered libraries live in their own mutex-guarded table
 * outside MachineState, and every caller releases that mutex before taking the machine lock, so
 * the two locks are never held together.
 */
#include "platform/os/modules.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/audit_policy.h"
#include "platform/os/event_log.h"
#include "platform/os/files.h"
#include "platform/os/logon_sessions.h"
#include "platform/os/machine_state.h"
#include "platform/os/native_files.h"
#include "platform/os/processes.h"
#include "platform/os/system_info.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;

// A system module: the lower-case stem that names are matched against, and whether it counts as
// loaded without any LoadLibraryExA.
struct ModuleRow {
  std::string_view name;
  uintptr_t base;  // the module's handle
  bool alwaysLoaded;
};
// Distinct bases let ModuleByHandle map a handle back to one row; psapi, wevtapi, advapi32 and
// secur32 count as loaded only while their LoadLibraryExA uses outnumber their FreeLibrary calls.
constexpr ModuleRow kModules[] = {
    // clang-format off
    {"ntdll", 0x77C00000, true},
    {"kernel32", 0x76D00000, true},
    {"kernelbase", 0x75E00000, true},
    {"psapi", 0x74F00000, false},
    {"wevtapi", 0x74D00000, false},
    {"advapi32", 0x74C00000, false},
    {"secur32", 0x74B00000, false},
    // clang-format on
};

struct ExportRow {
  std::string_view module;
  std::string_view name;
  FARPROC address;
};

// Erases the function's type; whoever calls the returned FARPROC must cast it back to the exact
// signature first.
template <typename Function>
FARPROC Address(Function* function) {
  return reinterpret_cast<FARPROC>(function);
}

// The functions that code binds by name, by module.
const std::vector<ExportRow>& Exports() {
  // Built once, on first use. Module names must be spelt exactly as in kModules, since
  // GetProcAddress compares them byte for byte with row->name. One function may appear under two
  // modules, as EnumProcesses does under kernel32's K32 name and under psapi.
  static const std::vector<ExportRow> rows = {
      {"ntdll", "NtCreateFile", Address(&NtCreateFile)},
      {"ntdll", "NtOpenFile", Address(&NtOpenFile)},
      {"ntdll", "NtQueryDirectoryFile", Address(&NtQueryDirectoryFile)},
      {"ntdll", "NtQueryEaFile", Address(&NtQueryEaFile)},
      {"ntdll", "NtSetEaFile", Address(&NtSetEaFile)},
      {"ntdll", "NtClose", Address(&NtClose)},
      {"ntdll", "NtQueryInformationProcess", Address(&NtQueryInformationProcess)},
      {"ntdll", "NtWow64QueryInformationProcess64", Address(&NtWow64QueryInformationProcess64)},
      {"ntdll", "NtWow64ReadVirtualMemory64", Address(&NtWow64ReadVirtualMemory64)},
      {"ntdll", "RtlGetVersion", Address(&RtlGetVersion)},
      {"ntdll", "RtlInitUnicodeString", Address(&RtlInitUnicodeString)},
      {"kernel32", "IsWow64Process", Address(&IsWow64Process)},
      {"kernel32", "IsWow64Process2", Address(&IsWow64Process2)},
      {"kernel32", "GetProcessInformation", Address(&GetProcessInformation)},
      {"kernel32", "QueryFullProcessImageNameW", Address(&QueryFullProcessImageNameW)},
      {"kernel32", "IsWow64GuestMachineSupported", Address(&IsWow64GuestMachineSupported)},
      {"kernel32", "Wow64DisableWow64FsRedirection", Address(&Wow64DisableWow64FsRedirection)},
      {"kernel32", "Wow64RevertWow64FsRedirection", Address(&Wow64RevertWow64FsRedirection)},
      {"kernel32", "GetSystemWow64DirectoryW", Address(&GetSystemWow64DirectoryW)},
      {"kernel32", "K32EnumProcesses", Address(&EnumProcesses)},
      {"kernel32", "K32GetProcessImageFileNameW", Address(&GetProcessImageFileNameW)},
      {"kernel32", "K32GetModuleFileNameExW", Address(&GetModuleFileNameExW)},
      {"kernelbase", "GetSystemWow64Directory2W", Address(&GetSystemWow64Directory2W)},
      {"psapi", "EnumProcesses", Address(&EnumProcesses)},
      {"psapi", "GetProcessImageFileNameW", Address(&GetProcessImageFileNameW)},
      {"psapi", "GetModuleFileNameExW", Address(&GetModuleFileNameExW)},
      {"wevtapi", "EvtQuery", Address(&EvtQuery)},
      {"wevtapi", "EvtCreateRenderContext", Address(&EvtCreateRenderContext)},
      {"wevtapi", "EvtNext", Address(&EvtNext)},
      {"wevtapi", "EvtRender", Address(&EvtRender)},
      {"wevtapi", "EvtClose", Address(&EvtClose)},
      {"wevtapi", "EvtGetQueryInfo", Address(&EvtGetQueryInfo)},
      {"advapi32", "AuditQuerySystemPolicy", Address(&AuditQuerySystemPolicy)},
      {"advapi32", "AuditSetSystemPolicy", Address(&AuditSetSystemPolicy)},
      {"advapi32", "AuditFree", Address(&AuditFree)},
      {"secur32", "LsaGetLogonSessionData", Address(&LsaGetLogonSessionData)},
      {"secur32", "LsaFreeReturnBuffer", Address(&LsaFreeReturnBuffer)},
  };
  return rows;
}

// Functions of the 32-bit ntdll of a 64-bit machine only.
constexpr std::string_view kWow64Functions[] = {"NtWow64QueryInformationProcess64", "NtWow64ReadVirtualMemory64"};

// Folds only A to Z; every other byte, non-ASCII included, compares as it is.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The module a name gives, as spelt: "C:\Windows\System32\PSAPI.DLL" gives
// "PSAPI" (compared with the lower-case module names without ASCII case).
std::string_view ModuleStem(std::string_view name) {
  const auto slash = std::find_if(name.rbegin(), name.rend(), [](char c) { return c == '\\' || c == '/'; });
  // slash is a reverse iterator: rend() minus it counts the characters up to and including the
  // last separator, e.g. 2 for "a\\b.dll", leaving "b.dll". With no separator it equals rend(),
  // and nothing is removed.
  name.remove_prefix(static_cast<size_t>(name.rend() - slash));
  // The suffix test ignores case, so ".DLL" is stripped too; a name of exactly ".dll" becomes
  // empty.
  if (name.size() >= 4 && EqualsNoAsciiCase(name.substr(name.size() - 4), ".dll")) {
    name.remove_suffix(4);
  }
  return name;
}

// "KERNEL32.dll", "kernel32" and a full path to it all find the same row; null when nothing
// matches.
const ModuleRow* ModuleByName(std::string_view name) {
  const std::string_view stem = ModuleStem(name);
  for (const auto& row : kModules) {
    if (EqualsNoAsciiCase(stem, row.name)) {
      return &row;
    }
  }
  return nullptr;
}

const ModuleRow* ModuleByHandle(HMODULE module) {
  for (const auto& row : kModules) {
    if (reinterpret_cast<uintptr_t>(module) == row.base) {
      return &row;
    }
  }
  return nullptr;
}

bool IsLoaded(const Detail::MachineState& machine, const ModuleRow& row) {
  if (row.alwaysLoaded) {
    return true;
  }
  // A zero count can stay in the map after loads and frees, so the key being present does not by
  // itself mean loaded.
  auto it = machine.loadedLibraries.find(std::string(row.name));
  return it != machine.loadedLibraries.end() && it->second > 0;
}

// True when GetProcAddress must report a function as absent even though a module exports it.
bool IsMissing(const Detail::MachineState& machine, std::string_view module, std::string_view name) {
  if (std::find(std::begin(kWow64Functions), std::end(kWow64Functions), name) != std::end(kWow64Functions) &&
      !Detail::CurrentProcessIsWow64(machine)) {
    return true;
  }
  // Model entries may name the module as a path or with ".dll": only its stem is compared, without
  // case, while the function name must match exactly.
  return std::any_of(machine.model.missingFunctions.begin(), machine.model.missingFunctions.end(),
                     [&](const MissingFunction& missing) {
                       return EqualsNoAsciiCase(ModuleStem(missing.module), module) && missing.name == name;
                     });
}

// The library modules registered by the process's own libraries. A handle
// once given to a name stays that name's, so an address kept from an
// earlier load never names another library.
struct LibraryModule {
  std::string name;
  uintptr_t base;
  // False after RemoveLibraryModule; the entry stays, so its base is never handed to another name.
  bool loaded;
  std::vector<std::pair<std::string, FARPROC>> functions;
};
// The library registered n-th (counting from 0) gets kLibraryModuleBase + n *
// kLibraryModuleStride, e.g. the third gets 0x10200000.
constexpr uintptr_t kLibraryModuleBase = 0x10000000;
constexpr uintptr_t kLibraryModuleStride = 0x00100000;

struct LibraryModules {
  std::mutex mutex;
  std::vector<LibraryModule> modules;
};

LibraryModules& TheLibraryModules() {
  static LibraryModules* modules = new LibraryModules();  // used from other libraries' unload: never freed
  return *modules;
}

LibraryModule* LibraryByName(LibraryModules& all, std::string_view name) {
  const std::string_view stem = ModuleStem(name);
  for (auto& module : all.modules) {
    if (EqualsNoAsciiCase(stem, module.name)) return &module;
  }
  return nullptr;
}

// The address of a registered library's function, or null with the error.
FARPROC LibraryFunction(HMODULE module, std::string_view name) {
  // The name and address are copied out so that the library mutex is released before the machine
  // lock is taken.
  std::string moduleName;
  FARPROC address = nullptr;
  {
    LibraryModules& all = TheLibraryModules();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto library = std::find_if(all.modules.begin(), all.modules.end(), [&](const LibraryModule& entry) {
      return entry.loaded && entry.base == reinterpret_cast<uintptr_t>(module);
    });
    // Handles of unloaded or unknown libraries fail here with ERROR_INVALID_HANDLE.
    if (library == all.modules.end()) return FailWith<FARPROC>(ERROR_INVALID_HANDLE, nullptr);
    moduleName = library->name;
    for (const auto& function : library->functions) {
      // No break: with duplicate names, the last entry wins.
      if (function.first == name) address = function.second;
    }
  }
  Detail::MachineLock machine;
  // A registered function can still be hidden by the model's missingFunctions, matched by the
  // library's stem.
  if (address == nullptr || IsMissing(*machine, moduleName, name)) {
    return FailWith<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
  }
  return address;
}

}  // namespace

void RegisterLibraryModule(std::string_view name, std::vector<std::pair<std::string, FARPROC>> functions) {
  LibraryModules& all = TheLibraryModules();
  std::lock_guard<std::mutex> lock(all.mutex);
  // Registering a known name again, loaded or not, reuses its entry and base and replaces its
  // function list.
  if (LibraryModule* known = LibraryByName(all, name); known != nullptr) {
    known->loaded = true;
    known->functions = std::move(functions);
    return;
  }
  // Based on the index, so bases stay distinct, since entries are never erased.
  const uintptr_t base = kLibraryModuleBase + kLibraryModuleStride * all.modules.size();
  all.modules.push_back(LibraryModule{std::string(ModuleStem(name)), base, true, std::move(functions)});
}

void RemoveLibraryModule(std::string_view name) {
  LibraryModules& all = TheLibraryModules();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (LibraryModule* known = LibraryByName(all, name); known != nullptr) {
    // Marks the entry unloaded instead of erasing it, keeping its base reserved for that name; an
    // unknown name does nothing.
    known->loaded = false;
    known->functions.clear();
  }
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  // A null name finds no row, skips the library table and fails with ERROR_MOD_NOT_FOUND.
  const ModuleRow* row = moduleName == nullptr ? nullptr : ModuleByName(moduleName);
  // Registered libraries are consulted only when no system module matches, and they are not
  // checked against the machine model.
  if (row == nullptr && moduleName != nullptr) {
    LibraryModules& all = TheLibraryModules();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (const LibraryModule* library = LibraryByName(all, moduleName); library != nullptr && library->loaded) {
      return reinterpret_cast<HMODULE>(library->base);
    }
  }
  Detail::MachineLock machine;
  if (row == nullptr || !IsLoaded(*machine, *row)) {
    return FailWith<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
  }
  return reinterpret_cast<HMODULE>(row->base);
}

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE /*reserved*/, DWORD /*flags*/) {
  const ModuleRow* row = fileName == nullptr ? nullptr : ModuleByName(fileName);
  Detail::MachineLock machine;
  if (row == nullptr) {
    return FailWith<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
  }
  // Counts every load, including loads of always-loaded modules, and returns the same fixed base
  // each time. Only kModules names can be loaded here, so a registered library's name fails with
  // ERROR_MOD_NOT_FOUND.
  ++machine->loadedLibraries[std::string(row->name)];
  return reinterpret_cast<HMODULE>(row->base);
}

// Registered library handles match no kModules row, so they fail with ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE module) {
  const ModuleRow* row = ModuleByHandle(module);
  Detail::MachineLock machine;
  if (row == nullptr || !IsLoaded(*machine, *row)) {
    return FailWith<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  int& uses = machine->loadedLibraries[std::string(row->name)];
  // An optional module drops one use per free: psapi loaded twice goes 2, then 1, then 0, and a
  // third free fails with ERROR_INVALID_HANDLE. Always-loaded modules keep at least one counted
  // use.
  if (uses > 1 || !row->alwaysLoaded) {
    --uses;  // system modules never unload
  }
  return 1;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  const ModuleRow* row = ModuleByHandle(module);
  // Values up to 0xFFFF are ordinals, not pointers, and are never read as text. For a handle
  // outside kModules they fall through and fail with ERROR_INVALID_HANDLE.
  if (row == nullptr && reinterpret_cast<uintptr_t>(procName) > 0xFFFF) {
    return LibraryFunction(module, procName);
  }
  Detail::MachineLock machine;
  if (row == nullptr || !IsLoaded(*machine, *row)) {
    return FailWith<FARPROC>(ERROR_INVALID_HANDLE, nullptr);
  }
  // Lookup by ordinal (a "name" below 64 K) is not simulated.
  if (reinterpret_cast<uintptr_t>(procName) <= 0xFFFF) {
    return FailWith<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
  }
  const std::string_view name(procName);
  if (IsMissing(*machine, row->name, name)) {
    return FailWith<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
  }
  // A linear scan of Exports; a function the module does not list gives ERROR_PROC_NOT_FOUND.
  for (const auto& entry : Exports()) {
    if (entry.module == row->name && entry.name == name) {
      return entry.address;
    }
  }
  return FailWith<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
}

}  // namespace Vexo::Os
