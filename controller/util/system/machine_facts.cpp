/*
 * Answers questions about the host and its processes through Windows calls, mapping each failure
 * to false, 0 or an empty text. The RunTimeFunction objects look up system exports by name, and
 * their Get answers null when an export is absent, so every caller falls back or gives up. The
 * OnceValue objects compute the native machine, the computer name and the server edition once.
 * CurrentProcessMachine and GetNativeMachine feed RemoveArchSuffix, which ExpandPathForUser and
 * GetFolderPathForMachine use to give the host's spelling of program-files paths.
 * ResetMachineFactsForTesting clears both kinds of kept state.
 */
#include "controller/util/system/machine_facts.h"

#include <new>
#include <vector>

#include "controller/util/system/once_value.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/files/wow64_guest_support.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/processes.h"
#include "platform/os/profiles.h"
#include "platform/os/security.h"
#include "platform/os/system_info.h"

namespace Vexo::Controller {
namespace {

using Os::IMAGE_FILE_MACHINE_AMD64;
using Os::IMAGE_FILE_MACHINE_ARM64;
using Os::IMAGE_FILE_MACHINE_ARMNT;
using Os::IMAGE_FILE_MACHINE_I386;
using Os::IMAGE_FILE_MACHINE_TARGET_HOST;

// System functions that not every Windows version has.
RunTimeFunction<decltype(&Os::IsWow64Process2)> g_isWow64Process2("kernel32", "IsWow64Process2");
RunTimeFunction<decltype(&Os::IsWow64Process)> g_isWow64Process("kernel32", "IsWow64Process");
RunTimeFunction<decltype(&Os::GetProcessInformation)> g_getProcessInformation("kernel32", "GetProcessInformation");
RunTimeFunction<decltype(&Os::GetSystemWow64Directory2W)> g_getSystemWow64Directory2W("kernelbase",
                                                                                      "GetSystemWow64Directory2W");
RunTimeFunction<decltype(&Os::EnumProcesses)> g_enumProcesses("psapi.dll", "EnumProcesses", ModuleLoad::LoadIt);
RunTimeFunction<decltype(&Os::GetProcessImageFileNameW)> g_getProcessImageFileNameW("psapi.dll",
                                                                                    "GetProcessImageFileNameW",
                                                                                    ModuleLoad::LoadIt);

// Facts that cannot change while the process lives.
OnceValue<uint16_t> g_nativeMachine;
OnceValue<std::u16string> g_computerName;
OnceValue<bool> g_serverEdition;

// The accesses tried, in order, to open a process for its image name.
constexpr Os::ACCESS_MASK kProcessNameAccesses[] = {
    Os::PROCESS_QUERY_INFORMATION | Os::PROCESS_VM_READ,
    Os::PROCESS_QUERY_INFORMATION,
    Os::PROCESS_QUERY_LIMITED_INFORMATION | Os::PROCESS_VM_READ,
    Os::PROCESS_QUERY_LIMITED_INFORMATION,
};

// Process ids asked for at first; the list doubles while it comes back full,
// up to kMostProcessIds.
constexpr size_t kFirstProcessIdCount = 1024;
// The cap is in ids, not bytes: 2^20 ids are 4 MiB, which still fits the DWORD byte count passed
// to EnumProcesses.
constexpr size_t kMostProcessIds = size_t{1} << 20;

// Room for 260 units of expanded text plus the terminating NUL that
// ExpandEnvironmentStringsForUserW counts in its size.
constexpr Os::DWORD kExpandedPathUnits = 261;

// The variables whose expansion names a program-files folder.
constexpr std::u16string_view kProgramFilesVariables[] = {u"%PROGRAMFILES%", u"%COMMONPROGRAMFILES%"};

// The text of a fixed buffer up to its first NUL (all of it without one).
std::u16string TextUpToNul(const char16_t* buffer, size_t units) {
  // With no NUL, find answers npos and substr(0, npos) keeps the whole buffer.
  const std::u16string_view written(buffer, units);
  return std::u16string(written.substr(0, written.find(u'\0')));
}

bool IsSixtyFourBitMachine(uint16_t machine) {
  return machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_ARM64;
}

// 0 here means the current process runs natively or nothing could be learned, as GetProcessMachine
// answers.
uint16_t CurrentProcessMachine() { return GetProcessMachine(Os::GetCurrentProcess()); }

// The process ids, as many as there are.
std::vector<Os::DWORD> ReadProcessIds(decltype(&Os::EnumProcesses) enumProcesses) {
  // The vector starts at 1024 ids, which is 4096 bytes.
  std::vector<Os::DWORD> ids(kFirstProcessIdCount);
  for (;;) {
    const auto bytes = static_cast<Os::DWORD>(ids.size() * sizeof(Os::DWORD));
    Os::DWORD returned = 0;
    // A failed call answers an empty list, which IsProcessRunning treats as no match.
    if (enumProcesses(ids.data(), bytes, &returned) == 0) {
      return {};
    }
    // A reply shorter than the buffer holds every id. A reply exactly filling it, such as 4096 of
    // 4096 bytes, may be cut short, so the list doubles to 2048 and the call is repeated, unless
    // the cap is reached.
    if (returned < bytes || ids.size() >= kMostProcessIds) {
      ids.resize(returned / sizeof(Os::DWORD));
      return ids;
    }
    ids.resize(ids.size() * 2);  // full: there may be more
  }
}

Os::HANDLE OpenProcessForName(Os::DWORD id) {
  // Stronger accesses are tried first; the limited-information ones come last for processes that
  // refuse the others.
  for (Os::ACCESS_MASK access : kProcessNameAccesses) {
    const Os::HANDLE process = Os::OpenProcess(access, 0, id);
    if (process != nullptr) {
      return process;
    }
  }
  return nullptr;
}

// The token selects whose folder is answered; a failed call gives an empty text rather than a
// partial buffer.
std::u16string ShellFolder(Os::HANDLE token, int folder) {
  char16_t buffer[Os::MAX_PATH] = {};
  if (!Os::SUCCEEDED(Os::SHGetFolderPathW(nullptr, folder, token, Os::SHGFP_TYPE_CURRENT, buffer))) {
    return {};
  }
  return TextUpToNul(buffer, Os::MAX_PATH);
}

// Overwrites the first occurrence of `from` with `to` (of the same length).
void OverwriteFirst(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  // Callers pass equal lengths, so the text keeps its length and only the matched units change.
  const size_t at = text.find(from);
  if (at != std::u16string::npos) {
    text.replace(at, from.size(), to);
  }
}

// The text of a directory call that answered `length` into a MAX_PATH
// buffer: empty for 0, and for a length that did not fit.
std::u16string DirectoryText(const char16_t* buffer, Os::UINT length) {
  // A length of MAX_PATH or more is the size a longer directory would need, such as 300, so it
  // yields empty instead of reading past the buffer.
  return length == 0 || length >= Os::MAX_PATH ? std::u16string() : std::u16string(buffer, length);
}

}  // namespace

bool IsRemoteSessionToken(Os::HANDLE token) {
  Os::DWORD session = 0;
  Os::DWORD returned = 0;
  // A token whose session cannot be read counts as remote.
  if (Os::GetTokenInformation(token, Os::TokenSessionId, &session, sizeof(session), &returned) == 0) {
    return true;
  }
  // Session 0 is answered without asking the terminal services.
  if (session == 0) {
    return false;
  }
  Os::LPWSTR answer = nullptr;
  Os::DWORD bytes = 0;
  if (Os::WTSQuerySessionInformationW(Os::WTS_CURRENT_SERVER_HANDLE, session, Os::WTSClientProtocolType, &answer,
                                      &bytes) == 0 ||
      answer == nullptr) {
    return true;
  }
  bool remote = true;
  // The protocol is read as two little-endian bytes, so the buffer's alignment does not matter; an
  // answer shorter than two bytes leaves the session remote.
  if (bytes >= sizeof(Os::USHORT)) {
    const auto* protocol = reinterpret_cast<const uint8_t*>(answer);
    remote = (protocol[0] | protocol[1] << 8) != Os::WTS_PROTOCOL_TYPE_CONSOLE;
  }
  // The answer is freed before returning, whatever the protocol was.
  Os::WTSFreeMemory(answer);
  return remote;
}

uint16_t GetProcessMachine(Os::HANDLE process) {
  if (const auto isWow64Process2 = g_isWow64Process2.Get()) {
    Os::USHORT processMachine = 0;
    Os::USHORT nativeMachine = 0;
    // When IsWow64Process2 exists its failure ends the lookup with 0; the older IsWow64Process is
    // not tried.
    if (isWow64Process2(process, &processMachine, &nativeMachine) == 0) {
      return 0;
    }
    // IsWow64Process2 reports IMAGE_FILE_MACHINE_UNKNOWN for any process it does not run under
    // WOW64. On an Arm64 host, ProcessMachineTypeInfo then supplies the machine the process runs
    // as. If that call is missing or fails, 0 is kept.
    if (processMachine == Os::IMAGE_FILE_MACHINE_UNKNOWN && nativeMachine == IMAGE_FILE_MACHINE_ARM64) {
      // An x64 process emulated on Arm64 counts as native for WOW64.
      Os::PROCESS_MACHINE_INFORMATION information{};
      const auto getProcessInformation = g_getProcessInformation.Get();
      if (getProcessInformation != nullptr &&
          getProcessInformation(process, Os::ProcessMachineTypeInfo, &information, sizeof(information)) != 0) {
        return information.ProcessMachine;
      }
    }
    return processMachine;
  }
  if (const auto isWow64Process = g_isWow64Process.Get()) {
    Os::BOOL wow64 = 0;
    // Without IsWow64Process2, only an x86 guest can be told apart: a WOW64 process gives
    // IMAGE_FILE_MACHINE_I386 and everything else 0.
    return isWow64Process(process, &wow64) != 0 && wow64 != 0 ? IMAGE_FILE_MACHINE_I386 : 0;
  }
  return 0;
}

uint16_t GetNativeMachine() {
  return g_nativeMachine.Get([]() -> uint16_t {
    if (const auto isWow64Process2 = g_isWow64Process2.Get()) {
      Os::USHORT processMachine = 0;
      Os::USHORT nativeMachine = 0;
      // A nativeMachine of 0 is not trusted, so the fallback below decides.
      if (isWow64Process2(Os::GetCurrentProcess(), &processMachine, &nativeMachine) != 0 && nativeMachine != 0) {
        return nativeMachine;
      }
    }
    // Without IsWow64Process2, a current process that is a WOW64 guest implies an AMD64 host; a
    // native one is taken as an x86 host.
    return CurrentProcessMachine() != 0 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
  });
}

bool IsSixtyFourBitHost() { return IsSixtyFourBitMachine(GetNativeMachine()); }

bool IsArmMachine(uint16_t machine) {
  return machine == Os::IMAGE_FILE_MACHINE_ARM64 || machine == Os::IMAGE_FILE_MACHINE_ARMNT;
}

const std::u16string& GetComputerNameText() {
  return g_computerName.Get([]() -> std::u16string {
    Os::DWORD units = 0;
    // The first call passes no buffer and is expected to fail, leaving in units the needed size
    // including the NUL; an unexpected success or a size of 0 gives an empty name.
    if (Os::GetComputerNameExW(Os::ComputerNameDnsHostname, nullptr, &units) != 0 || units == 0) {
      return {};
    }
    auto* buffer = static_cast<char16_t*>(Pmalloc(size_t{units} * sizeof(char16_t)));
    if (buffer == nullptr) {
      // An allocation failure throws instead of returning an empty name.
      throw std::bad_alloc();
    }
    Os::DWORD size = units;
    std::u16string name;
    if (Os::GetComputerNameExW(Os::ComputerNameDnsHostname, buffer, &size) != 0) {
      // The text is cut at its NUL within the allocated units, whatever size the second call
      // reported back.
      name = TextUpToNul(buffer, units);
    }
    Pfree(buffer);
    return name;
  });
}

bool IsServerEdition() {
  return g_serverEdition.Get([] {
    Os::OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // A failed GetVersionExW counts as a server, as does any product type other than workstation.
    return Os::GetVersionExW(&version) == 0 || version.wProductType != Os::VER_NT_WORKSTATION;
  });
}

bool IsProcessRunning(const char16_t* imageName, uint32_t* processId) {
  if (imageName == nullptr) {
    return false;
  }
  const auto enumProcesses = g_enumProcesses.Get();
  if (enumProcesses == nullptr) {
    return false;
  }
  const std::vector<Os::DWORD> ids = ReadProcessIds(enumProcesses);
  const auto getImageFileName = g_getProcessImageFileNameW.Get();
  // The ids have already been read here, yet without this export no name can be compared, so the
  // answer is false.
  if (getImageFileName == nullptr) {
    return false;  // no process's name can be read
  }
  for (Os::DWORD id : ids) {
    // Id 0 is skipped without trying to open it.
    if (id == 0) {
      continue;
    }
    const Os::HANDLE process = OpenProcessForName(id);
    if (process == nullptr) {
      continue;
    }
    char16_t buffer[Os::MAX_PATH] = {};
    const Os::DWORD length = getImageFileName(process, buffer, Os::MAX_PATH);
    // An empty or possibly cut-off image path (MAX_PATH units or more) never matches. Only the
    // name after the last separator is compared, without case.
    const bool match = length != 0 && length < Os::MAX_PATH &&
                       EqualsNoCaseSz(GetFileNameW(std::u16string_view(buffer, length)), imageName);
    // The handle is closed before returning, whether or not it matched.
    Os::CloseHandle(process);
    if (match) {
      if (processId != nullptr) {
        *processId = id;
      }
      return true;
    }
  }
  return false;
}

bool RemoveArchSuffix(std::u16string& path) {
  if (!IsSixtyFourBitHost()) {
    return false;
  }
  uint16_t current = CurrentProcessMachine();
  // A native process answers 0 from CurrentProcessMachine, so its path is left alone.
  if (current == 0) {
    return false;  // a native process sees no suffixed folders of its own
  }
  const size_t parenthesis = path.find(u'(');
  // A '(' at index 0 has no character before it to start the suffix.
  if (parenthesis == std::u16string::npos || parenthesis == 0) {
    return false;
  }
  // A process machine of IMAGE_FILE_MACHINE_TARGET_HOST is read as the native machine before the
  // suffix is chosen.
  if (current == IMAGE_FILE_MACHINE_TARGET_HOST) {
    current = GetNativeMachine();
  }
  // An x86 or AMD64 machine strips " (x86)" and any other strips " (Arm)". For example, in
  // "C:\Program Files (x86)\App" the '(' is at 17, so the six units from 16, " (x86)", are erased,
  // leaving "C:\Program Files\App".
  const std::u16string_view suffix =
      current == IMAGE_FILE_MACHINE_AMD64 || current == IMAGE_FILE_MACHINE_I386 ? u" (x86)" : u" (Arm)";
  const size_t start = parenthesis - 1;
  if (start + suffix.size() > path.size() ||
      !EqualsNoCaseW(std::u16string_view(path).substr(start, suffix.size()), suffix)) {
    return false;
  }
  path.erase(start, suffix.size());
  return true;
}

bool ExpandPathForUser(Os::HANDLE token, std::u16string_view text, std::u16string& output) {
  output.clear();
  const size_t firstPercent = text.find(u'%');
  // Text without two '%' signs has no variable to expand, so no system call is made.
  if (firstPercent == std::u16string_view::npos || text.find(u'%', firstPercent + 1) == std::u16string_view::npos) {
    return false;
  }
  const std::u16string source(text);
  char16_t buffer[kExpandedPathUnits] = {};
  if (Os::ExpandEnvironmentStringsForUserW(token, source.c_str(), buffer, kExpandedPathUnits) == 0) {
    return false;
  }
  std::u16string expanded = TextUpToNul(buffer, kExpandedPathUnits);
  // A result that still begins with '%' is taken as an unexpanded variable and is rejected.
  if (expanded.empty() || expanded.front() == u'%') {
    return false;
  }
  // Upper-casing the original text lets "%ProgramFiles%" match the upper-case names in the table.
  // One match is enough, because RemoveArchSuffix looks only at the first '('.
  const std::u16string upperText = ProcessLocale::ToUpper(text);
  for (std::u16string_view variable : kProgramFilesVariables) {
    if (upperText.find(variable) != std::u16string::npos) {
      RemoveArchSuffix(expanded);
      break;
    }
  }
  output = std::move(expanded);
  return true;
}

std::u16string GetFolderPathForMachine(Os::HANDLE token, uint16_t machine, int hostFolder, int otherFolder) {
  // The host's own folder still gets RemoveArchSuffix, so a guest caller receives the host's
  // spelling rather than its redirected one.
  if (machine == IMAGE_FILE_MACHINE_TARGET_HOST) {
    std::u16string folder = ShellFolder(token, hostFolder);
    RemoveArchSuffix(folder);
    return folder;
  }
  if (!IsSixtyFourBitHost()) {
    return {};
  }
  if (machine == IMAGE_FILE_MACHINE_I386) {
    std::u16string folder = ShellFolder(token, otherFolder);
    // An ARM32 process sees the other folder spelled with "Arm", such as "C:\Program Files (Arm)",
    // so the first "Arm" becomes "x86" for the x86 view.
    if (CurrentProcessMachine() == IMAGE_FILE_MACHINE_ARMNT) {
      OverwriteFirst(folder, u"Arm", u"x86");
    }
    return folder;
  }
  // The ARM32 view exists only on an Arm64 host. Any caller other than an ARM32 process sees the
  // "x86" spelling, so that spelling is turned to "Arm".
  if (machine == IMAGE_FILE_MACHINE_ARMNT && GetNativeMachine() == IMAGE_FILE_MACHINE_ARM64) {
    std::u16string folder = ShellFolder(token, otherFolder);
    if (CurrentProcessMachine() != IMAGE_FILE_MACHINE_ARMNT) {
      OverwriteFirst(folder, u"x86", u"Arm");
    }
    return folder;
  }
  return {};
}

std::u16string GetSystemDirectoryForMachine(uint16_t machine) {
  char16_t buffer[Os::MAX_PATH] = {};
  if (machine == IMAGE_FILE_MACHINE_TARGET_HOST) {
    return DirectoryText(buffer, Os::GetSystemDirectoryW(buffer, Os::MAX_PATH));
  }
  const uint16_t native = GetNativeMachine();
  // On an x86 or AMD64 host, only x86 has a WOW64 system directory.
  if (native == IMAGE_FILE_MACHINE_AMD64 || native == IMAGE_FILE_MACHINE_I386) {
    if (machine != IMAGE_FILE_MACHINE_I386) {
      return {};
    }
    return DirectoryText(buffer, Os::GetSystemWow64DirectoryW(buffer, Os::MAX_PATH));
  }
  if (native == IMAGE_FILE_MACHINE_ARM64 || native == IMAGE_FILE_MACHINE_ARMNT) {
    // On an Arm host, the guest check decides which machines have a WOW64 directory; without that
    // check only x86 is assumed.
    if (const auto isSupported = BoundIsWow64GuestMachineSupported()) {
      Os::BOOL supported = 0;
      if (!Os::SUCCEEDED(isSupported(machine, &supported)) || supported == 0) {
        return {};
      }
    } else if (machine != IMAGE_FILE_MACHINE_I386) {
      return {};
    }
    // GetSystemWow64Directory2W takes the machine, so the directory of the asked guest is answered
    // rather than the default one.
    const auto getDirectory = g_getSystemWow64Directory2W.Get();
    if (getDirectory == nullptr) {
      return {};
    }
    return DirectoryText(buffer, getDirectory(buffer, Os::MAX_PATH, machine));
  }
  return {};
}

// Both the looked-up functions and the computed facts are cleared, so the next call resolves and
// computes everything again.
void ResetMachineFactsForTesting() {
  g_isWow64Process2.ResetForTesting();
  g_isWow64Process.ResetForTesting();
  g_getProcessInformation.ResetForTesting();
  g_getSystemWow64Directory2W.ResetForTesting();
  g_enumProcesses.ResetForTesting();
  g_getProcessImageFileNameW.ResetForTesting();
  g_nativeMachine.ResetForTesting();
  g_computerName.ResetForTesting();
  g_serverEdition.ResetForTesting();
}

}  // namespace Vexo::Controller
