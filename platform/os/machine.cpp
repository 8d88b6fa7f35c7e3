/*
 * Builds a simulated Windows machine and installs it as the single shared machine state. A fluent
 * builder collects a SimMachineModel: drives, files, registry keys, accounts, processes, sessions,
 * shell folders and variables. FillMachineDefaults then adds whatever the caller left unstaged,
 * taking rows from constant tables chosen by native architecture; a staged entry with the same key
 * always wins over a default. InstallMachine moves the model into the locked state, staging files
 * under a fresh host temp directory and giving each process a token and address space. A second
 * install throws; UninstallMachine, called by SimMachineScope's destructor, resets the state and
 * deletes the host directory.
 */
#include "platform/os/machine.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/os/clock.h"
#include "platform/os/machine_state.h"
#include "platform/os/paths.h"
#include "platform/os/profiles.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace fs = std::filesystem;
namespace {

// Which machines a default row belongs to.
enum class Architectures { All, Bits64, Bits32, Arm64 };

// Default rows name places through placeholders: {W} the Windows directory,
// {D} its drive ("C:"), {P} a profile path, {PD} the profile's drive, {PR}
// the profile path without its drive, {N} the account name, {U} its domain.
struct DefaultFolder {
  // Tested by Applies against the model's native machine; rows that fail are skipped.
  Architectures architectures;
  // Zero marks the native view; a guest machine value marks the entry seen by code running as that
  // guest. Together with csidl it forms the key that staged folders are matched on.
  WORD guestMachine;
  int csidl;
  std::u16string_view path;
};
// For one csidl and guest, the Bits64 and Bits32 rows never both apply, since Applies makes them
// exclusive. So CSIDL_SYSTEMX86 becomes {W}\SysWOW64 on a 64-bit machine and {W}\system32 on a
// 32-bit one. The rows with a guest machine set only override the view for that guest.
constexpr DefaultFolder kMachineFolders[] = {
    {Architectures::All, 0, CSIDL_WINDOWS, u"{W}"},
    {Architectures::All, 0, CSIDL_SYSTEM, u"{W}\\system32"},
    {Architectures::Bits64, 0, CSIDL_SYSTEMX86, u"{W}\\SysWOW64"},
    {Architectures::Bits32, 0, CSIDL_SYSTEMX86, u"{W}\\system32"},
    {Architectures::All, 0, CSIDL_PROGRAM_FILES, u"{D}\\Program Files"},
    {Architectures::Bits64, 0, CSIDL_PROGRAM_FILESX86, u"{D}\\Program Files (x86)"},
    {Architectures::Bits32, 0, CSIDL_PROGRAM_FILESX86, u"{D}\\Program Files"},
    {Architectures::All, 0, CSIDL_PROGRAM_FILES_COMMON, u"{D}\\Program Files\\Common Files"},
    {Architectures::Bits64, 0, CSIDL_PROGRAM_FILES_COMMONX86, u"{D}\\Program Files (x86)\\Common Files"},
    {Architectures::Bits32, 0, CSIDL_PROGRAM_FILES_COMMONX86, u"{D}\\Program Files\\Common Files"},
    {Architectures::All, 0, CSIDL_COMMON_APPDATA, u"{D}\\ProgramData"},
    {Architectures::All, 0, CSIDL_COMMON_DOCUMENTS, u"{D}\\Users\\Public\\Documents"},
    {Architectures::Bits64, IMAGE_FILE_MACHINE_I386, CSIDL_PROGRAM_FILES, u"{D}\\Program Files (x86)"},
    {Architectures::Bits64, IMAGE_FILE_MACHINE_I386, CSIDL_PROGRAM_FILES_COMMON,
     u"{D}\\Program Files (x86)\\Common Files"},
    {Architectures::Arm64, IMAGE_FILE_MACHINE_ARMNT, CSIDL_PROGRAM_FILES, u"{D}\\Program Files (Arm)"},
    {Architectures::Arm64, IMAGE_FILE_MACHINE_ARMNT, CSIDL_PROGRAM_FILESX86, u"{D}\\Program Files (Arm)"},
    {Architectures::Arm64, IMAGE_FILE_MACHINE_ARMNT, CSIDL_PROGRAM_FILES_COMMON,
     u"{D}\\Program Files (Arm)\\Common Files"},
    {Architectures::Arm64, IMAGE_FILE_MACHINE_ARMNT, CSIDL_PROGRAM_FILES_COMMONX86,
     u"{D}\\Program Files (Arm)\\Common Files"},
    {Architectures::Arm64, IMAGE_FILE_MACHINE_ARMNT, CSIDL_SYSTEMX86, u"{W}\\SysArm32"},
};

// Keyed like DefaultFolder, by name and guestMachine, but names are compared case-insensitively
// when checking for a staged variable.
struct DefaultVariable {
  Architectures architectures;
  WORD guestMachine;
  std::u16string_view name;
  std::u16string_view value;
};
// The IMAGE_FILE_MACHINE_I386 and IMAGE_FILE_MACHINE_ARMNT rows redefine ProgramFiles and
// CommonProgramFiles for that guest only. The guest-zero rows stay the native values.
constexpr DefaultVariable kMachineVariables[] = {
    {Architectures::All, 0, u"SystemRoot", u"{W}"},
    {Architectures::All, 0, u"windir", u"{W}"},
    {Architectures::All, 0, u"SystemDrive", u"{D}"},
    {Architectures::All, 0, u"ComSpec", u"{W}\\system32\\cmd.exe"},
    {Architectures::All, 0, u"TEMP", u"{W}\\TEMP"},
    {Architectures::All, 0, u"TMP", u"{W}\\TEMP"},
    {Architectures::All, 0, u"OS", u"Windows_NT"},
    {Architectures::All, 0, u"ProgramData", u"{D}\\ProgramData"},
    {Architectures::All, 0, u"ALLUSERSPROFILE", u"{D}\\ProgramData"},
    {Architectures::All, 0, u"PUBLIC", u"{D}\\Users\\Public"},
    {Architectures::All, 0, u"ProgramFiles", u"{D}\\Program Files"},
    {Architectures::All, 0, u"CommonProgramFiles", u"{D}\\Program Files\\Common Files"},
    {Architectures::Bits64, 0, u"ProgramFiles(x86)", u"{D}\\Program Files (x86)"},
    {Architectures::Bits64, 0, u"CommonProgramFiles(x86)", u"{D}\\Program Files (x86)\\Common Files"},
    {Architectures::Bits64, 0, u"ProgramW6432", u"{D}\\Program Files"},
    {Architectures::Bits64, 0, u"CommonProgramW6432", u"{D}\\Program Files\\Common Files"},
    {Architectures::Bits64, IMAGE_FILE_MACHINE_I386, u"ProgramFiles", u"{D}\\Program Files (x86)"},
    {Architectures::Bits64, IMAGE_FILE_MACHINE_I386, u"CommonProgramFiles", u"{D}\\Program Files (x86)\\Common Files"},
    {Architectures::Arm64, 0, u"ProgramFiles(Arm)", u"{D}\\Program Files (Arm)"},
    {Architectures::Arm64, 0, u"CommonProgramFiles(Arm)", u"{D}\\Program Files (Arm)\\Common Files"},
    {Architectures::Arm64, IMAGE_FILE_MACHINE_ARMNT, u"ProgramFiles", u"{D}\\Program Files (Arm)"},
    {Architectures::Arm64, IMAGE_FILE_MACHINE_ARMNT, u"CommonProgramFiles", u"{D}\\Program Files (Arm)\\Common Files"},
};

// Every account with a profile gets these unless it stages its own.
constexpr DefaultFolder kProfileFolders[] = {
    {Architectures::All, 0, CSIDL_PROFILE, u"{P}"},
    {Architectures::All, 0, CSIDL_APPDATA, u"{P}\\AppData\\Roaming"},
    {Architectures::All, 0, CSIDL_LOCAL_APPDATA, u"{P}\\AppData\\Local"},
};
// These go into each account's own environment, apart from the machine-wide TEMP and TMP, which
// point under the Windows directory. HOMEDRIVE and HOMEPATH split the profile path: for
// C:\Users\dev they expand to "C:" and "\Users\dev".
constexpr DefaultVariable kProfileVariables[] = {
    {Architectures::All, 0, u"USERPROFILE", u"{P}"},
    {Architectures::All, 0, u"APPDATA", u"{P}\\AppData\\Roaming"},
    {Architectures::All, 0, u"LOCALAPPDATA", u"{P}\\AppData\\Local"},
    {Architectures::All, 0, u"TEMP", u"{P}\\AppData\\Local\\Temp"},
    {Architectures::All, 0, u"TMP", u"{P}\\AppData\\Local\\Temp"},
    {Architectures::All, 0, u"HOMEDRIVE", u"{PD}"},
    {Architectures::All, 0, u"HOMEPATH", u"{PR}"},
    {Architectures::All, 0, u"USERNAME", u"{N}"},
    {Architectures::All, 0, u"USERDOMAIN", u"{U}"},
};

// Added by AddDefaultAccounts unless a staged account has the same SID, compared
// case-insensitively. An empty profile gives the account no profile folders, variables, HKEY_USERS
// key or ProfileList entry.
struct WellKnownAccount {
  std::u16string_view sid;
  std::u16string_view name;
  std::u16string_view domain;
  SID_NAME_USE use;
  std::u16string_view profile;
};
constexpr WellKnownAccount kWellKnownAccounts[] = {
    {u"S-1-5-18", u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup, u"{W}\\system32\\config\\systemprofile"},
    {u"S-1-5-19", u"LOCAL SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup, u"{W}\\ServiceProfiles\\LocalService"},
    {u"S-1-5-20", u"NETWORK SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup, u"{W}\\ServiceProfiles\\NetworkService"},
    {u"S-1-5-32-544", u"Administrators", u"BUILTIN", SidTypeAlias, u""},
    {u"S-1-5-32-545", u"Users", u"BUILTIN", SidTypeAlias, u""},
    {u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", u"TrustedInstaller", u"NT SERVICE",
     SidTypeWellKnownGroup, u""},
    {u"S-1-1-0", u"Everyone", u"", SidTypeWellKnownGroup, u""},
};

// The server service's devices, present on a default machine.
constexpr std::u16string_view kServerDevices[] = {u"\\Device\\LanmanServer", u"\\Device\\Srv2", u"\\Device\\SrvAdmin"};

// Prefixes for generated device names; NextVolumeNumber numbers hard-disk volumes from 1 and
// CD-ROMs from 0.
constexpr std::u16string_view kHarddiskVolume = u"\\Device\\HarddiskVolume";
constexpr std::u16string_view kCdRom = u"\\Device\\CdRom";
// The logon session of a mapped network drive, as the redirector names it.
constexpr std::u16string_view kMappedDriveLogonId = u"0000000000036c8f";

// Fixed id given to the SYSTEM-owned process that AddDefaultProcesses adds when the model has none
// with this id.
constexpr DWORD kSystemProcessId = 4;
// Substituted whenever the model's currentProcessId is zero.
constexpr DWORD kDefaultCurrentProcessId = 1000;
constexpr const char16_t* kSystemSid = u"S-1-5-18";

// Bits64 and Bits32 split every machine by Detail::Is64BitMachine, while Arm64 matches only
// IMAGE_FILE_MACHINE_ARM64 exactly.
bool Applies(Architectures architectures, WORD nativeMachine) {
  switch (architectures) {
    case Architectures::All:
      return true;
    case Architectures::Bits64:
      return Detail::Is64BitMachine(nativeMachine);
    case Architectures::Bits32:
      return !Detail::Is64BitMachine(nativeMachine);
    case Architectures::Arm64:
      return nativeMachine == IMAGE_FILE_MACHINE_ARM64;
  }
  // Reached only for a value outside the four enumerators, which then matches no machine.
  return false;
}

// Machine rows set only windows, so {P}, {PD}, {PR}, {N} and {U} expand to empty text for them.
struct Placeholders {
  std::u16string windows{};
  std::u16string profile{};
  std::u16string name{};
  std::u16string domain{};
};

std::u16string ReplaceAll(std::u16string text, std::u16string_view what, std::u16string_view with) {
  // The search resumes just past the inserted text, so a replacement that contains the pattern is
  // not scanned again and the loop ends. Example: "{W}\{W}" with "C:\Windows" gives
  // "C:\Windows\C:\Windows" after two replacements.
  for (size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The drive is the first two characters of each path: "C:\Windows" gives {D} "C:". "C:\Users\dev"
// gives {PD} "C:" and {PR} "\Users\dev". An empty profile makes all three profile placeholders
// empty.
std::u16string Expand(std::u16string_view pattern, const Placeholders& values) {
  const std::u16string drive = values.windows.substr(0, 2);
  const std::u16string profileDrive = values.profile.substr(0, 2);
  const std::u16string profileRest = values.profile.size() > 2 ? values.profile.substr(2) : std::u16string();
  std::u16string text(pattern);
  text = ReplaceAll(std::move(text), u"{W}", values.windows);
  text = ReplaceAll(std::move(text), u"{PD}", profileDrive);
  text = ReplaceAll(std::move(text), u"{PR}", profileRest);
  text = ReplaceAll(std::move(text), u"{P}", values.profile);
  text = ReplaceAll(std::move(text), u"{D}", drive);
  text = ReplaceAll(std::move(text), u"{N}", values.name);
  text = ReplaceAll(std::move(text), u"{U}", values.domain);
  return text;
}

// The staged check also sees rows pushed earlier in this same call, so for each csidl and guest
// pair the first applicable row wins and staged entries are never overwritten.
void AddFolders(std::vector<ShellFolder>& folders, std::span<const DefaultFolder> rows, WORD nativeMachine,
                const Placeholders& values) {
  for (const auto& row : rows) {
    if (!Applies(row.architectures, nativeMachine)) {
      continue;
    }
    const bool staged = std::any_of(folders.begin(), folders.end(), [&](const ShellFolder& folder) {
      return folder.csidl == row.csidl && folder.guestMachine == row.guestMachine;
    });
    if (!staged) {
      folders.push_back({row.csidl, Expand(row.path, values), row.guestMachine});
    }
  }
}

// Matches by case-insensitive name plus guestMachine, so a staged "temp" for guest 0 keeps the
// default "TEMP" out, while a guest-specific default is still added.
void AddVariables(std::vector<EnvironmentVariable>& variables, std::span<const DefaultVariable> rows,
                  WORD nativeMachine, const Placeholders& values) {
  for (const auto& row : rows) {
    if (!Applies(row.architectures, nativeMachine)) {
      continue;
    }
    const bool staged = std::any_of(variables.begin(), variables.end(), [&](const EnvironmentVariable& variable) {
      return Detail::EqualsNoCase(variable.name, row.name) && variable.guestMachine == row.guestMachine;
    });
    if (!staged) {
      variables.push_back({std::u16string(row.name), Expand(row.value, values), row.guestMachine});
    }
  }
}

// Orders siblings by upper-cased name, so names differing only in case rank equal and upper_bound
// places a new key after them.
bool PrecedesInRegistry(const RegistryKey& a, const RegistryKey& b) {
  return Vexo::Text::ToUpper(a.name) < Vexo::Text::ToUpper(b.name);
}

// The key at `path` below `root`, created with its parents when absent;
// subkeys stay in the registry's order.
RegistryKey& EnsureKey(RegistryKey& root, std::u16string_view path) {
  // Walks down from root one backslash-separated component at a time, creating each missing level.
  RegistryKey* key = &root;
  size_t start = 0;
  // The <= lets the last component after the final backslash be read; start then passes the end
  // and stops the loop. Empty components from leading, trailing or doubled backslashes are
  // skipped. An empty path returns root itself.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) {
      end = path.size();
    }
    const std::u16string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) {
      continue;
    }
    // Lookup is linear and case-insensitive, so "software" finds an existing "SOFTWARE" and keeps
    // its spelling.
    auto found = std::find_if(key->subkeys.begin(), key->subkeys.end(),
                              [&](const RegistryKey& subkey) { return Detail::EqualsNoCase(subkey.name, name); });
    if (found == key->subkeys.end()) {
      RegistryKey created{std::u16string(name), {}, {}};
      // Inserting at upper_bound keeps subkeys sorted, which depends on the list already being
      // ordered by PrecedesInRegistry.
      found =
          key->subkeys.insert(std::upper_bound(key->subkeys.begin(), key->subkeys.end(), created, PrecedesInRegistry),
                              std::move(created));
    }
    // Taken from the iterator after any insert, so the pointer refers to the key in its current
    // place.
    key = &*found;
  }
  return *key;
}

// UTF-16 little-endian with a two-byte terminator, the layout of REG_SZ data. "AB" becomes 41 00
// 42 00 00 00, which is (2 + 1) * 2 bytes; empty text gives 00 00.
std::vector<BYTE> TextBytes(std::u16string_view text) {
  std::vector<BYTE> bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Least significant byte first, keeping only the low `size` bytes. 0x800 with size 4 gives 00 08
// 00 00.
std::vector<BYTE> LittleEndian(uint64_t value, size_t size) {
  std::vector<BYTE> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<BYTE>(value >> (8 * i));
  }
  return bytes;
}

// Returns one more than the highest number already used after the prefix, or the base of 1 for
// volumes and 0 for CD-ROMs. The prefix match is case-sensitive, and a name equal to the bare
// prefix is ignored.
unsigned NextVolumeNumber(const std::vector<DriveEntry>& drives, std::u16string_view prefix) {
  unsigned next = prefix == kCdRom ? 0 : 1;
  for (const auto& drive : drives) {
    if (drive.deviceName.size() > prefix.size() && drive.deviceName.starts_with(prefix)) {
      unsigned number = 0;
      for (char16_t unit : std::u16string_view(drive.deviceName).substr(prefix.size())) {
        // Non-digit units are skipped, not ended on: "\Device\HarddiskVolume3" yields 3, so the
        // next number is 4.
        number = unit >= u'0' && unit <= u'9' ? number * 10 + (unit - u'0') : number;
      }
      next = std::max(next, number + 1);
    }
  }
  return next;
}

// Numbered(kHarddiskVolume, 1) gives "\Device\HarddiskVolume1".
std::u16string Numbered(std::u16string_view prefix, unsigned number) {
  return std::u16string(prefix) + Vexo::Text::Utf8ToUtf16(std::to_string(number));
}

// The first two characters of the Windows directory, "C:" for "C:\Windows".
std::u16string SystemDriveOf(const SimMachineModel& model) { return model.windowsDirectory.substr(0, 2); }

// Adds process 0 and the SYSTEM process 4 at the front, in that order, when missing, then appends
// a default current process if its id is not yet taken. Staged entries with these ids are kept as
// they are.
void AddDefaultProcesses(SimMachineModel& model) {
  auto has = [&](DWORD id) {
    return std::any_of(model.processes.begin(), model.processes.end(),
                       [&](const ProcessEntry& process) { return process.id == id; });
  };
  if (model.currentProcessId == 0) {
    model.currentProcessId = kDefaultCurrentProcessId;
  }
  std::vector<ProcessEntry> first;
  if (!has(0)) {
    first.push_back(ProcessEntry{.id = 0, .userSid = kSystemSid, .allowedAccess = 0});
  }
  if (!has(kSystemProcessId)) {
    first.push_back(ProcessEntry{
        .id = kSystemProcessId, .userSid = kSystemSid, .allowedAccess = PROCESS_QUERY_LIMITED_INFORMATION});
  }
  model.processes.insert(model.processes.begin(), first.begin(), first.end());
  if (!has(model.currentProcessId)) {
    // On a 64-bit native machine the default current process is an x86 image, so it sits under
    // "Program Files (x86)". Example: "C:\Program Files (x86)\Vexo\agent.exe", with the same path
    // quoted as its command line.
    const bool wow64 = Detail::Is64BitMachine(model.nativeMachine);
    const std::u16string programFiles = SystemDriveOf(model) + (wow64 ? u"\\Program Files (x86)" : u"\\Program Files");
    model.processes.push_back(ProcessEntry{.id = model.currentProcessId,
                                           .imagePath = programFiles + u"\\Vexo\\agent.exe",
                                           .commandLine = u"\"" + programFiles + u"\\Vexo\\agent.exe\"",
                                           .environment = std::vector<std::u16string>{},
                                           .currentDirectory = model.windowsDirectory + u"\\system32",
                                           .userSid = kSystemSid,
                                           .machine = IMAGE_FILE_MACHINE_I386});
  }
}

// First adds the well-known accounts that were not staged, expanding only {W} in their profiles.
// Then, for every account with a profile, staged or default, it merges the profile folders and
// variables into the account's own lists and creates an HKEY_USERS key named by its SID.
void AddDefaultAccounts(SimMachineModel& model) {
  for (const auto& row : kWellKnownAccounts) {
    const bool staged = std::any_of(model.accounts.begin(), model.accounts.end(), [&](const UserAccount& account) {
      return Detail::EqualsNoCase(account.sid, row.sid);
    });
    if (!staged) {
      UserAccount account{.sid = std::u16string(row.sid),
                          .name = std::u16string(row.name),
                          .domain = std::u16string(row.domain),
                          .use = row.use};
      // Example: with "C:\Windows", SYSTEM's profile becomes
      // "C:\Windows\system32\config\systemprofile"; rows with an empty profile stay empty.
      account.profilePath = Expand(row.profile, Placeholders{.windows = model.windowsDirectory});
      model.accounts.push_back(std::move(account));
    }
  }
  for (auto& account : model.accounts) {
    if (account.profilePath.empty()) {
      continue;
    }
    // Positional order is windows, profile, name, domain, matching Placeholders' fields.
    const Placeholders values{model.windowsDirectory, account.profilePath, account.name, account.domain};
    AddFolders(account.folders, kProfileFolders, model.nativeMachine, values);
    AddVariables(account.environment, kProfileVariables, model.nativeMachine, values);
    EnsureKey(model.users, account.sid);
  }
}

// Each account with a profile is listed under ProfileList with its folder
// and state (0x800 marks a temporary profile), unless the key is staged; in
// both views on a 64-bit machine, since 32-bit callers read it too.
void AddProfileList(SimMachineModel& model, std::u16string_view software) {
  constexpr std::u16string_view kProfileList = u"\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  constexpr DWORD kTemporaryProfileState = 0x800;
  // kProfileList starts with a backslash; EnsureKey skips the resulting empty component, so
  // "SOFTWARE" gives "SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList".
  RegistryKey& list = EnsureKey(model.localMachine, std::u16string(software) + std::u16string(kProfileList));
  for (const auto& account : model.accounts) {
    // An existing SID subkey is left untouched, even if it lacks these values.
    if (account.profilePath.empty() ||
        std::any_of(list.subkeys.begin(), list.subkeys.end(),
                    [&](const RegistryKey& key) { return Detail::EqualsNoCase(key.name, account.sid); })) {
      continue;
    }
    RegistryKey& key = EnsureKey(list, account.sid);
    key.values.push_back(RegistryValue{u"ProfileImagePath", REG_EXPAND_SZ, TextBytes(account.profilePath)});
    const DWORD state = (account.profileType & PT_TEMPORARY) != 0 ? kTemporaryProfileState : 0;
    key.values.push_back(RegistryValue{u"State", REG_DWORD, LittleEndian(state, 4)});
  }
}

// Must run after guest machines and accounts are final. WowAA32Node depends on
// IMAGE_FILE_MACHINE_ARMNT being in guestMachines, and ProfileList reads model.accounts.
void AddDefaultRegistry(SimMachineModel& model) {
  EnsureKey(model.localMachine, u"SOFTWARE");
  EnsureKey(model.localMachine, u"SYSTEM");
  if (Detail::Is64BitMachine(model.nativeMachine)) {
    EnsureKey(model.localMachine, u"SOFTWARE\\WOW6432Node");
  }
  if (std::find(model.guestMachines.begin(), model.guestMachines.end(), IMAGE_FILE_MACHINE_ARMNT) !=
      model.guestMachines.end()) {
    EnsureKey(model.localMachine, u"SOFTWARE\\WowAA32Node");
  }
  EnsureKey(model.users, u".DEFAULT");
  AddProfileList(model, u"SOFTWARE");
  if (Detail::Is64BitMachine(model.nativeMachine)) {
    AddProfileList(model, u"SOFTWARE\\WOW6432Node");
  }
}

// mkdtemp replaces the X characters with unique ones and creates the directory with owner-only
// permissions. On failure, errno is carried in the thrown system_error.
std::filesystem::path MakeMachineRoot() {
  std::string pattern = (fs::temp_directory_path() / "vexo-machine-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make the machine's root");
  }
  return pattern;
}

// Creates one host directory per local drive, named from the upper-cased letter; drives with a
// remotePath get none. Each staged entry is then mapped to a host path. Regular files are written
// there, truncating old content; every entry gets its recorded facts. Missing timestamps all take
// the single install time read once at the start.
void StageFiles(Detail::MachineState& machine) {
  const uint64_t now = SystemFileTime();
  for (const auto& drive : machine.model.drives) {
    if (drive.remotePath.empty()) {
      fs::create_directories(machine.root / Detail::HostName(std::u16string(1, Vexo::Text::ToUpper(drive.letter))));
    }
  }
  for (const auto& file : machine.model.files) {
    const fs::path host = Detail::StagePath(machine, file.path, file.directory);
    if (!file.directory) {
      std::ofstream stream(host, std::ios::binary | std::ios::trunc);
      stream.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      // Catches both a failed open and a failed write; the throw leads InstallMachine to delete
      // the root.
      if (!stream) {
        throw std::runtime_error("cannot stage the file " + host.string());
      }
    }
    Detail::FileFacts& facts = Detail::FileFactsFor(machine, host.native());
    facts.attributes = file.attributes;
    facts.creationTime = file.creationTime.value_or(now);
    facts.lastAccessTime = file.lastAccessTime.value_or(now);
    facts.lastWriteTime = file.lastWriteTime.value_or(now);
    // An empty owner leaves whatever owner FileFactsFor already holds.
    if (!file.ownerSid.empty()) {
      facts.ownerSid = file.ownerSid;
    }
    facts.deniedSids = file.deniedSids;
    // Sticky: once any file has denied SIDs, the flag stays set for the rest of staging.
    machine.deniedFilesStaged = machine.deniedFilesStaged || !facts.deniedSids.empty();
    facts.extendedAttributes = file.extendedAttributes;
    for (auto& attribute : facts.extendedAttributes) {
      attribute.name = Vexo::Text::ToUpperNarrow(attribute.name);
    }
    facts.version = file.version;
  }
}

// Fills zero creation times with the install time, then gives each process a new token and an
// address space, both keyed by process id. A later process with an id already used replaces the
// earlier one's entries.
void PrepareProcesses(Detail::MachineState& machine) {
  const uint64_t now = SystemFileTime();
  for (auto& process : machine.model.processes) {
    if (process.creationTime == 0) {
      process.creationTime = now;
    }
    auto token = std::make_shared<Detail::TokenData>();
    token->userSid = process.userSid;
    token->userSidBinary = Detail::BinarySid::FromText(process.userSid);
    token->sessionId = process.sessionId;
    token->logonId = process.logonId;
    machine.processTokens[process.id] = std::move(token);
    machine.memory[process.id] = Detail::BuildAddressSpace(machine, process);
  }
}

}  // namespace

// Fills only empty or zero fields, and each table step adds only missing keys. The order matters:
// the Windows directory is set before drives, folders and accounts use it, and accounts and guest
// machines are complete before AddDefaultRegistry reads them.
void FillMachineDefaults(SimMachineModel& model) {
  if (model.computerName.empty()) {
    model.computerName = u"PC";
  }
  if (model.windowsDirectory.empty()) {
    model.windowsDirectory = u"C:\\Windows";
  }
  // A zero major version replaces the whole version, dropping any minor, build or product type set
  // with it.
  if (model.os.major == 0) {
    model.os = OsVersion{.major = 10, .minor = 0, .build = 19045, .suiteMask = VER_SUITE_SINGLEUSERTS};
  }
  // A 64-bit native machine gets an x86 guest; ARM64 also gets an ARMNT guest if Is64BitMachine
  // counts it as 64-bit.
  if (model.guestMachines.empty()) {
    if (Detail::Is64BitMachine(model.nativeMachine)) {
      model.guestMachines.push_back(IMAGE_FILE_MACHINE_I386);
    }
    if (model.nativeMachine == IMAGE_FILE_MACHINE_ARM64) {
      model.guestMachines.push_back(IMAGE_FILE_MACHINE_ARMNT);
    }
  }
  // Example: "D:\Windows" with only the builder's C: drive adds a fixed D: as
  // "\Device\HarddiskVolume2".
  const char16_t systemLetter = model.windowsDirectory[0];
  if (std::none_of(model.drives.begin(), model.drives.end(), [&](const DriveEntry& drive) {
        return Vexo::Text::ToUpper(drive.letter) == Vexo::Text::ToUpper(systemLetter);
      })) {
    model.drives.push_back(DriveEntry{.letter = systemLetter,
                                      .type = DRIVE_FIXED,
                                      .deviceName =
                                          Numbered(kHarddiskVolume, NextVolumeNumber(model.drives, kHarddiskVolume))});
  }
  const Placeholders machineValues{.windows = model.windowsDirectory};
  AddFolders(model.folders, kMachineFolders, model.nativeMachine, machineValues);
  AddVariables(model.environment, kMachineVariables, model.nativeMachine, machineValues);
  AddDefaultAccounts(model);
  AddDefaultProcesses(model);
  if (model.sessions.empty()) {
    model.sessions = {SessionEntry{0, WTS_PROTOCOL_TYPE_CONSOLE}, SessionEntry{1, WTS_PROTOCOL_TYPE_CONSOLE}};
  }
  AddDefaultRegistry(model);
}

// Installs the model as given, without filling defaults; Install runs Build first. The lock is
// held throughout, and the new state is built apart and assigned only at the end. A throw
// therefore leaves the shared state untouched, and the host root is deleted if staging fails.
void InstallMachine(SimMachineModel model) {
  Detail::MachineLock machine;
  if (machine->installed) {
    throw std::logic_error("a simulated machine is installed already");
  }
  Detail::MachineState fresh;
  fresh.model = std::move(model);
  fresh.installed = true;
  // Derived from the new model before anything else reads currentGuestMachine.
  fresh.currentGuestMachine = Detail::GuestMachineOfCurrentProcess(fresh);
  Detail::ParseWindowsDirectoryAtInstall(fresh);
  fresh.root = MakeMachineRoot();
  try {
    StageFiles(fresh);
    PrepareProcesses(fresh);
    fresh.accountSids = Detail::AccountSidsOf(fresh.model.accounts);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(fresh.root, ignored);
    throw;
  }
  // Three module names, each with a count of 1.
  fresh.loadedLibraries = {{"ntdll", 1}, {"kernel32", 1}, {"kernelbase", 1}};
  *machine = std::move(fresh);
  // The generation is advanced last, after the state and both published values are set.
  Detail::PublishInstalledGuestMachine(machine->currentGuestMachine);
  const ProcessEntry* self = Detail::CurrentProcessEntry(*machine);
  // Publishes 0 when the model has no entry for the current process.
  Detail::PublishInstalledCurrentProcessId(self == nullptr ? 0 : self->id);
  Detail::AdvanceMachineGeneration();
}

// Does nothing when no machine is installed. The root path is copied under the lock, and the
// directory is removed only after the lock is released, with errors ignored.
void UninstallMachine() {
  fs::path root;
  {
    Detail::MachineLock machine;
    if (!machine->installed) {
      return;
    }
    root = machine->root;
    // Swapped with a fresh state (the old one goes at the end of the block)
    // rather than assigned a temporary, which GCC 12 wrongly reports as used
    // uninitialized in optimised builds.
    Detail::MachineState fresh;
    // `fresh` now holds the old state; it is destroyed at the end of the block, before the lock is
    // released.
    std::swap(*machine, fresh);
    Detail::PublishInstalledGuestMachine(IMAGE_FILE_MACHINE_UNKNOWN);
    Detail::PublishInstalledCurrentProcessId(0);
    Detail::AdvanceMachineGeneration();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// Read under the lock, so it never sees a half-swapped state.
fs::path MachineRoot() {
  Detail::MachineLock machine;
  return machine->root;
}

uint64_t InstalledMachineGeneration() { return Detail::MachineGeneration(); }

// UninstallMachine takes no argument, so this removes whatever machine is installed at the time.
SimMachineScope::~SimMachineScope() {
  if (m_installed) {
    UninstallMachine();
  }
}

// Hands the uninstall duty to the new scope, so only one of the two uninstalls.
SimMachineScope::SimMachineScope(SimMachineScope&& other) noexcept : m_installed(other.m_installed) {
  other.m_installed = false;
}

// Presets an AMD64 machine with a C: drive on HarddiskVolume1, the server devices and two console
// sessions. guestMachines stays empty, so Build derives it from the native machine set last.
SimMachineBuilder::SimMachineBuilder() {
  m_model.computerName = u"PC";
  m_model.nativeMachine = IMAGE_FILE_MACHINE_AMD64;
  m_model.os = OsVersion{.major = 10, .minor = 0, .build = 19045, .suiteMask = VER_SUITE_SINGLEUSERTS};
  m_model.windowsDirectory = u"C:\\Windows";
  m_model.currentProcessId = kDefaultCurrentProcessId;
  m_model.drives.push_back(DriveEntry{.letter = u'C', .type = DRIVE_FIXED, .deviceName = Numbered(kHarddiskVolume, 1)});
  for (std::u16string_view device : kServerDevices) {
    m_model.devices.emplace_back(device);
  }
  m_model.sessions = {SessionEntry{0, WTS_PROTOCOL_TYPE_CONSOLE}, SessionEntry{1, WTS_PROTOCOL_TYPE_CONSOLE}};
}

SimMachineBuilder& SimMachineBuilder::Computer(std::u16string name) {
  m_model.computerName = std::move(name);
  return *this;
}

// The suite mask follows the product type: workstation gets VER_SUITE_SINGLEUSERTS, anything else
// VER_SUITE_TERMINAL, replacing any earlier mask.
SimMachineBuilder& SimMachineBuilder::Os(DWORD major, DWORD minor, DWORD build, BYTE productType) {
  m_model.os.major = major;
  m_model.os.minor = minor;
  m_model.os.build = build;
  m_model.os.productType = productType;
  m_model.os.suiteMask = productType == VER_NT_WORKSTATION ? VER_SUITE_SINGLEUSERTS : VER_SUITE_TERMINAL;
  return *this;
}

SimMachineBuilder& SimMachineBuilder::StarterEdition(bool starter) {
  m_model.os.starterEdition = starter;
  return *this;
}

SimMachineBuilder& SimMachineBuilder::NativeMachine(WORD machine) {
  m_model.nativeMachine = machine;
  return *this;
}

// Replaces any drive with the same letter, compared case-insensitively. An empty device name keeps
// the replaced drive's name when the type is unchanged; otherwise it gets the next free number,
// counted after the old entry is removed. Example: with the default C:, Drive('D', DRIVE_FIXED,
// u"", ...) gives HarddiskVolume2, and a CD-ROM gives CdRom0.
SimMachineBuilder& SimMachineBuilder::Drive(char16_t letter, UINT type, std::u16string deviceName,
                                            std::u16string fileSystem) {
  auto same = [&](const DriveEntry& drive) { return Vexo::Text::ToUpper(drive.letter) == Vexo::Text::ToUpper(letter); };
  auto existing = std::find_if(m_model.drives.begin(), m_model.drives.end(), same);
  if (deviceName.empty() && existing != m_model.drives.end() && existing->type == type) {
    deviceName = existing->deviceName;
  }
  if (existing != m_model.drives.end()) {
    m_model.drives.erase(existing);
  }
  if (deviceName.empty()) {
    const std::u16string_view prefix = type == DRIVE_CDROM ? kCdRom : kHarddiskVolume;
    deviceName = Numbered(prefix, NextVolumeNumber(m_model.drives, prefix));
  }
  m_model.drives.push_back(DriveEntry{
      .letter = letter, .type = type, .deviceName = std::move(deviceName), .fileSystem = std::move(fileSystem)});
  return *this;
}

SimMachineBuilder& SimMachineBuilder::NetworkDrive(char16_t letter, std::u16string remotePath,
                                                   std::u16string forUserSid) {
  std::erase_if(m_model.drives, [&](const DriveEntry& drive) {
    return Vexo::Text::ToUpper(drive.letter) == Vexo::Text::ToUpper(letter);
  });
  // \Device\LanmanRedirector\;Z:<logon id>\server\share
  const std::u16string remote = remotePath.starts_with(u"\\\\") ? remotePath.substr(1) : remotePath;
  // The letter is upper-cased in the device name but stored as given in the entry. A remote path
  // without the leading "\\" is appended as is, with no separator.
  std::u16string device = u"\\Device\\LanmanRedirector\\;";
  device += Vexo::Text::ToUpper(letter);
  device += u":";
  device += kMappedDriveLogonId;
  device += remote;
  m_model.drives.push_back(DriveEntry{.letter = letter,
                                      .type = DRIVE_REMOTE,
                                      .deviceName = std::move(device),
                                      .remotePath = std::move(remotePath),
                                      .mappedForSid = std::move(forUserSid)});
  return *this;
}

// Appends without checking for an existing share of the same name.
SimMachineBuilder& SimMachineBuilder::Share(std::u16string name, std::u16string localPath) {
  m_model.shares.push_back(ShareEntry{.name = std::move(name), .path = std::move(localPath)});
  return *this;
}

// Duplicates are kept; NoDevice removes every case-insensitive match, including the builder's
// preset devices.
SimMachineBuilder& SimMachineBuilder::Device(std::u16string ntName) {
  m_model.devices.push_back(std::move(ntName));
  return *this;
}

SimMachineBuilder& SimMachineBuilder::NoDevice(std::u16string_view ntName) {
  std::erase_if(m_model.devices, [&](const std::u16string& device) { return Detail::EqualsNoCase(device, ntName); });
  return *this;
}

SimMachineBuilder& SimMachineBuilder::File(std::u16string path, std::string_view content) {
  return File(FileEntry{.path = std::move(path), .content = std::string(content)});
}

// Replaces any entry with the same path, compared case-insensitively, so a later Directory on that
// path replaces a file, and the reverse.
SimMachineBuilder& SimMachineBuilder::File(FileEntry entry) {
  std::erase_if(m_model.files, [&](const FileEntry& file) { return Detail::EqualsNoCase(file.path, entry.path); });
  m_model.files.push_back(std::move(entry));
  return *this;
}

SimMachineBuilder& SimMachineBuilder::Directory(std::u16string path) {
  return File(FileEntry{.path = std::move(path), .directory = true});
}

// Any hive other than LocalMachine selects the users tree; missing keys along the path are
// created.
RegistryKey& SimMachineBuilder::Key(Hive hive, std::u16string_view keyPath) {
  return EnsureKey(hive == Hive::LocalMachine ? m_model.localMachine : m_model.users, keyPath);
}

SimMachineBuilder& SimMachineBuilder::RegKey(Hive hive, std::u16string_view keyPath) {
  Key(hive, keyPath);
  return *this;
}

// Replaces a value of the same name, compared case-insensitively; the new value goes at the end,
// so replacing changes the order.
SimMachineBuilder& SimMachineBuilder::Value(Hive hive, std::u16string_view keyPath, std::u16string name, DWORD type,
                                            std::vector<BYTE> bytes) {
  RegistryKey& key = Key(hive, keyPath);
  std::erase_if(key.values, [&](const RegistryValue& value) { return Detail::EqualsNoCase(value.name, name); });
  key.values.push_back(RegistryValue{std::move(name), type, std::move(bytes)});
  return *this;
}

SimMachineBuilder& SimMachineBuilder::RegValue(Hive hive, std::u16string_view keyPath, std::u16string name,
                                               std::u16string_view text) {
  return Value(hive, keyPath, std::move(name), REG_SZ, TextBytes(text));
}

SimMachineBuilder& SimMachineBuilder::RegExpandSz(Hive hive, std::u16string_view keyPath, std::u16string name,
                                                  std::u16string_view text) {
  return Value(hive, keyPath, std::move(name), REG_EXPAND_SZ, TextBytes(text));
}

// Each string carries its own terminator, plus one more at the end. {"a", "b"} gives 61 00 00 00
// 62 00 00 00 00 00; an empty list gives just 00 00.
SimMachineBuilder& SimMachineBuilder::RegMultiSz(Hive hive, std::u16string_view keyPath, std::u16string name,
                                                 const std::vector<std::u16string>& texts) {
  std::vector<BYTE> bytes;
  for (const auto& text : texts) {
    const std::vector<BYTE> one = TextBytes(text);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return Value(hive, keyPath, std::move(name), REG_MULTI_SZ, std::move(bytes));
}

SimMachineBuilder& SimMachineBuilder::RegDword(Hive hive, std::u16string_view keyPath, std::u16string name,
                                               DWORD value) {
  return Value(hive, keyPath, std::move(name), REG_DWORD, LittleEndian(value, 4));
}

// Eight little-endian bytes, least significant first.
SimMachineBuilder& SimMachineBuilder::RegQword(Hive hive, std::u16string_view keyPath, std::u16string name,
                                               uint64_t value) {
  return Value(hive, keyPath, std::move(name), REG_QWORD, LittleEndian(value, 8));
}

SimMachineBuilder& SimMachineBuilder::RegBinary(Hive hive, std::u16string_view keyPath, std::u16string name,
                                                std::vector<BYTE> bytes) {
  return Value(hive, keyPath, std::move(name), REG_BINARY, std::move(bytes));
}

SimMachineBuilder& SimMachineBuilder::RegRaw(Hive hive, std::u16string_view keyPath, std::u16string name, DWORD type,
                                             std::vector<BYTE> bytes) {
  return Value(hive, keyPath, std::move(name), type, std::move(bytes));
}

// The profile path uses the system drive of the Windows directory at call time: name "dev" gives
// "C:\Users\dev".
SimMachineBuilder& SimMachineBuilder::User(std::u16string sid, std::u16string name, std::u16string domain) {
  std::u16string profile = SystemDriveOf(m_model) + u"\\Users\\" + name;
  return User(UserAccount{
      .sid = std::move(sid), .name = std::move(name), .domain = std::move(domain), .profilePath = std::move(profile)});
}

// Replaces any account with the same SID, compared case-insensitively. An account with an empty
// profilePath gets no profile defaults or registry entries.
SimMachineBuilder& SimMachineBuilder::User(UserAccount account) {
  std::erase_if(m_model.accounts,
                [&](const UserAccount& existing) { return Detail::EqualsNoCase(existing.sid, account.sid); });
  m_model.accounts.push_back(std::move(account));
  return *this;
}

// Keyed by id; a replaced process keeps its place in the list.
SimMachineBuilder& SimMachineBuilder::Process(ProcessEntry process) {
  auto existing = std::find_if(m_model.processes.begin(), m_model.processes.end(),
                               [&](const ProcessEntry& entry) { return entry.id == process.id; });
  if (existing != m_model.processes.end()) {
    *existing = std::move(process);
  } else {
    m_model.processes.push_back(std::move(process));
  }
  return *this;
}

// Zero makes FillMachineDefaults substitute the default id 1000.
SimMachineBuilder& SimMachineBuilder::CurrentProcess(DWORD id) {
  m_model.currentProcessId = id;
  return *this;
}

SimMachineBuilder& SimMachineBuilder::LogonSession(LogonSessionEntry session) {
  std::erase_if(m_model.logonSessions, [&](const LogonSessionEntry& entry) { return entry.id == session.id; });
  m_model.logonSessions.push_back(std::move(session));
  return *this;
}

// Replaces any session with the same id, moving it to the end; a staged list stops the two default
// console sessions being added.
SimMachineBuilder& SimMachineBuilder::Session(DWORD id, USHORT protocolType) {
  std::erase_if(m_model.sessions, [&](const SessionEntry& session) { return session.id == id; });
  m_model.sessions.push_back(SessionEntry{id, protocolType});
  return *this;
}

SimMachineBuilder& SimMachineBuilder::RemoteSession(DWORD id, std::u16string userName, std::u16string domain,
                                                    std::u16string clientName, std::u16string clientAddress) {
  std::erase_if(m_model.sessions, [&](const SessionEntry& session) { return session.id == id; });
  m_model.sessions.push_back(SessionEntry{id, WTS_PROTOCOL_TYPE_RDP, std::move(userName), std::move(domain),
                                          std::move(clientName), std::move(clientAddress)});
  return *this;
}

// Keyed by csidl and guestMachine; staging a key keeps the default row for it out.
SimMachineBuilder& SimMachineBuilder::Folder(int csidl, std::u16string path, WORD guestMachine) {
  std::erase_if(m_model.folders, [&](const ShellFolder& folder) {
    return folder.csidl == csidl && folder.guestMachine == guestMachine;
  });
  m_model.folders.push_back(ShellFolder{csidl, std::move(path), guestMachine});
  return *this;
}

// Keyed by case-insensitive name and guestMachine, the same key AddVariables checks against.
SimMachineBuilder& SimMachineBuilder::Variable(std::u16string name, std::u16string value, WORD guestMachine) {
  std::erase_if(m_model.environment, [&](const EnvironmentVariable& variable) {
    return Detail::EqualsNoCase(variable.name, name) && variable.guestMachine == guestMachine;
  });
  m_model.environment.push_back(EnvironmentVariable{std::move(name), std::move(value), guestMachine});
  return *this;
}

SimMachineBuilder& SimMachineBuilder::Address(std::u16string text) {
  m_model.addresses.push_back(std::move(text));
  return *this;
}

SimMachineBuilder& SimMachineBuilder::HostName(std::u16string address, std::u16string name) {
  m_model.hostNames.push_back(HostNameEntry{std::move(address), std::move(name)});
  return *this;
}

SimMachineBuilder& SimMachineBuilder::MissingFunction(std::string module, std::string name) {
  // The qualified name is needed because this member function hides the type of the same name.
  m_model.missingFunctions.push_back(Vexo::Os::MissingFunction{std::move(module), std::move(name)});
  return *this;
}

SimMachineBuilder& SimMachineBuilder::ProtectedFile(std::u16string path) {
  m_model.protectedFiles.push_back(std::move(path));
  return *this;
}

// Works on a copy, so the builder is unchanged and Build can be called again.
SimMachineModel SimMachineBuilder::Build() const {
  SimMachineModel model = m_model;
  FillMachineDefaults(model);
  return model;
}

// If a machine is already installed, InstallMachine throws before any scope exists. A scope is
// therefore marked installed only after a successful install.
SimMachineScope SimMachineBuilder::Install() const {
  InstallMachine(Build());
  SimMachineScope scope;
  scope.m_installed = true;
  return scope;
}

}  // namespace Vexo::Os
