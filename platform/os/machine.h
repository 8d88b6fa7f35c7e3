// The simulated Windows machine that platform/os serves to every component.
//
// API style. The components reach Windows through Win32-shaped functions in
// namespace Vexo::Os that carry the Windows names, arguments, structures,
// result conventions and error codes (RegOpenKeyExW, NtQueryDirectoryFile,
// OpenProcessToken, GetLastError ...), so that code written on them reads as
// the Windows code it stands for. Windows types are our own typedefs
// (win_types.h): DWORD is uint32_t, texts are char16_t*, handles are opaque
// values of a process-local handle table. One header per subject:
//   registry.h      keys, values, views, the current user's root
//   files.h         Win32 file calls, 32-bit file-system redirection
//   native_files.h  ntdll file calls, directory queries, extended attributes
//   file_version.h  version resources
//   drives.h        drive types and DOS device names
//   security.h      SIDs, tokens, impersonation, accounts, file owners
//   processes.h     processes, their images, architecture and memory
//   profiles.h      shell folders, environment variables, profile types
//   system_info.h   computer name, OS version, system directories, sessions
//   network.h       local shares and the machine's addresses
//   modules.h       modules and run-time lookup of functions
//   handles.h       CloseHandle and the thread's last error
// Only what the components call is simulated; each header says where a call
// stops short of Windows.
//
// The machine. One process-wide machine is installed at a time; its state is
// plain data (SimMachineModel) so that a test's builder or a scenario file
// can fill it. Files are real files under a temporary root made for the
// machine and removed with it: C:\Windows\x.exe lives at <root>/C/Windows/x.exe
// and \\server\share\x at <root>/UNC/server/share/x (a share of this machine,
// reached by its own name, "localhost" or "127.0.0.1", leads to its local
// folder instead; a network drive leads to its remote path). Lookup ignores
// case. File facts that Linux does not keep (attributes, times, owner,
// extended attributes, version resources, who is denied access) live in a
// side table beside the files. Without an installed machine every call
// answers as on a machine with nothing on it.
//
// Threads: every call is safe from any thread (one lock guards the machine).
// Impersonation, the last error and 32-bit file-system redirection belong to
// the calling thread.
//
// A test stages a machine in a few lines and keeps the scope alive:
//
//   auto machine = SimMachineBuilder()
//                      .Computer(u"PC1")
//                      .File(u"C:\\Windows\\notepad.exe", "MZ")
//                      .RegValue(HKLM, u"SOFTWARE\\X", u"Path", u"C:\\X")
//                      .User(u"S-1-5-21-1-2-3-1001", u"alice", u"PC1")
//                      .Process({.id = 4321, .parentId = 1000,
//                                .imagePath = u"C:\\Windows\\notepad.exe",
//                                .userSid = u"S-1-5-21-1-2-3-1001"})
//                      .Install();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/drives.h"
#include "platform/os/processes.h"
#include "platform/os/registry.h"
#include "platform/os/security.h"
#include "platform/os/system_info.h"
#include "platform/os/win_types.h"

namespace Vexo::Os {

// ---------------------------------------------------------------------------
// The model: plain data.

struct RegistryValue {
  std::u16string name{};  // empty: the key's default value
  DWORD type = REG_SZ;
  std::vector<BYTE> data{};
};

// Subkeys are kept in case-insensitive order of their names.
struct RegistryKey {
  std::u16string name{};
  std::vector<RegistryValue> values{};
  std::vector<RegistryKey> subkeys{};
};

struct ExtendedAttribute {
  std::string name{};
  BYTE flags = 0;
  std::vector<BYTE> value{};
};

// One string table of a version resource; its language and code page form
// one entry of the translation list.
struct VersionStringTable {
  WORD language = 0x0409;
  WORD codePage = 0x04B0;
  std::vector<std::pair<std::u16string, std::u16string>> strings{};  // name, value
};

struct FileEntry {
  std::u16string path{};  // Windows path: C:\dir\name or \\server\share\name
  bool directory = false;
  std::string content{};                     // the file's bytes
  std::optional<DWORD> attributes{};         // default: ARCHIVE, or DIRECTORY
  std::optional<uint64_t> creationTime{};    // file times; default: the
  std::optional<uint64_t> lastAccessTime{};  // clock when the machine is
  std::optional<uint64_t> lastWriteTime{};   // installed
  std::u16string ownerSid{};                 // default: BUILTIN\Administrators
  std::vector<std::u16string> deniedSids{};  // users that cannot open it
  std::vector<ExtendedAttribute> extendedAttributes{};
  std::vector<VersionStringTable> version{};  // empty: no version resource
};

struct DriveEntry {
  char16_t letter = u'C';
  UINT type = DRIVE_FIXED;
  std::u16string deviceName{};  // \Device\HarddiskVolume1 ...; for a network
                                // drive the redirector's name
  std::u16string fileSystem = u"NTFS";
  std::u16string remotePath{};    // network drive: \\server\share
  std::u16string mappedForSid{};  // only this user sees the drive (empty: all)
};

struct ShareEntry {
  std::u16string name{};
  std::u16string path{};  // the local folder
  DWORD type = 0;         // STYPE_DISKTREE (network.h)
  std::u16string remark{};
};

// A shell folder (CSIDL_...); with a guest machine, the folder that a
// process of that architecture sees instead of the native row.
struct ShellFolder {
  int csidl = 0;
  std::u16string path{};
  WORD guestMachine = IMAGE_FILE_MACHINE_UNKNOWN;
};

// An environment variable; with a guest machine, as for ShellFolder.
struct EnvironmentVariable {
  std::u16string name{};
  std::u16string value{};
  WORD guestMachine = IMAGE_FILE_MACHINE_UNKNOWN;
};

// A name the machine's resolver gives an address (reverse lookup).
struct HostNameEntry {
  std::u16string address{};  // "192.168.1.30", "fe80::5"
  std::u16string name{};     // "fileserver.corp.example"
};

struct UserAccount {
  std::u16string sid{};
  std::u16string name{};
  std::u16string domain{};
  SID_NAME_USE use = SidTypeUser;
  std::u16string profilePath{};  // empty: no profile (groups, aliases)
  DWORD profileType = 0;         // GetProfileType flags
  std::vector<ShellFolder> folders{};
  std::vector<EnvironmentVariable> environment{};
};

struct ProcessEntry {
  DWORD id = 0;
  DWORD parentId = 0;
  std::u16string imagePath{};  // Win32 form
  std::u16string commandLine{};
  std::optional<std::vector<std::u16string>> environment{};  // NAME=value; none: no block
  std::u16string currentDirectory{};
  uint64_t creationTime = 0;  // file time; 0: when the machine is installed
  DWORD sessionId = 0;
  std::u16string userSid = u"S-1-5-18";
  uint64_t logonId = 0;                            // its logon session (LogonSessionEntry::id); 0: the system's logon
  WORD machine = IMAGE_FILE_MACHINE_UNKNOWN;       // the image's machine; 0: native
  ACCESS_MASK allowedAccess = PROCESS_ALL_ACCESS;  // what OpenProcess may grant
  std::optional<DWORD> exitCode{};                 // set when the process has ended
  uint64_t exitTime = 0;                           // file time of the end
};

struct SessionEntry {
  DWORD id = 0;
  USHORT protocolType = WTS_PROTOCOL_TYPE_CONSOLE;
  // The logged-on user and, for a Remote Desktop session, the client.
  std::u16string userName{};
  std::u16string domain{};
  std::u16string clientName{};
  std::u16string clientAddress{};  // "10.1.2.3", "fe80::5"
};

// A logon session that LsaGetLogonSessionData answers.
struct LogonSessionEntry {
  uint64_t id = 0;  // the LUID
  DWORD logonType = 2;
  std::u16string userSid{};  // empty: a session without a SID
  std::u16string userName{};
  std::u16string domain{};
  DWORD sessionId = 0;
};

struct OsVersion {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  BYTE productType = VER_NT_WORKSTATION;
  WORD suiteMask = 0;
  std::u16string servicePack{};  // szCSDVersion
  WORD servicePackMajor = 0;
  WORD servicePackMinor = 0;
  bool starterEdition = false;  // GetSystemMetrics(SM_STARTER) answers 1
};

struct MissingFunction {
  std::string module{};  // "kernel32", "ntdll", ...
  std::string name{};
};

// The registry hives a model holds.
enum class Hive { LocalMachine, Users };
inline constexpr Hive HKLM = Hive::LocalMachine;
inline constexpr Hive HKU = Hive::Users;

struct SimMachineModel {
  std::u16string computerName{};
  OsVersion os{};
  WORD nativeMachine = IMAGE_FILE_MACHINE_I386;
  std::vector<WORD> guestMachines{};  // WOW64 guest architectures it runs
  std::u16string windowsDirectory{};  // C:\Windows
  RegistryKey localMachine{u"HKEY_LOCAL_MACHINE", {}, {}};
  RegistryKey users{u"HKEY_USERS", {}, {}};
  std::vector<FileEntry> files{};
  std::vector<DriveEntry> drives{};
  std::vector<ShareEntry> shares{};
  std::vector<std::u16string> devices{};  // NT device names: \Device\LanmanServer
  std::vector<UserAccount> accounts{};
  std::vector<ProcessEntry> processes{};  // in the order EnumProcesses lists them
  DWORD currentProcessId = 0;             // the process the caller runs as
  std::vector<SessionEntry> sessions{};
  std::vector<LogonSessionEntry> logonSessions{};
  std::vector<ShellFolder> folders{};              // machine-wide shell folders
  std::vector<EnvironmentVariable> environment{};  // machine-wide variables
  std::vector<std::u16string> addresses{};         // "192.168.1.20", "fe80::1%7"
  std::vector<HostNameEntry> hostNames{};          // reverse lookup of addresses
  std::vector<MissingFunction> missingFunctions{};
  std::vector<std::u16string> protectedFiles{};  // Windows Resource Protection, by full path
};

// Adds to a model the parts of a plain Windows installation it does not
// stage itself (anything staged wins): drive C:, the well-known accounts
// (SYSTEM, LOCAL SERVICE, NETWORK SERVICE, Administrators, Users,
// TrustedInstaller, Everyone), each profile's folders and variables, the
// machine's shell folders and variables for its architecture, the System
// process (4) and the current process, sessions 0 and 1 (console), the base
// registry keys (HKLM\SOFTWARE and its 32-bit view, HKLM\SYSTEM,
// HKU\.DEFAULT and each profile's hive) and the guest architectures.
void FillMachineDefaults(SimMachineModel& model);

// Stages files under a new temporary root and makes `model` the machine.
// Throws std::logic_error when a machine is installed already.
void InstallMachine(SimMachineModel model);

// Puts the empty machine back: closes every handle, ends every thread's
// impersonation, removes the temporary root.
void UninstallMachine();

// Where the installed machine keeps its files (empty without a machine).
std::filesystem::path MachineRoot();

// A number that changes whenever a machine is installed or uninstalled: what
// a caller learnt of the installed machine's fixed facts (its model) holds
// while the number stays the same.
uint64_t InstalledMachineGeneration();

// Uninstalls the machine at its end.
class [[nodiscard]] SimMachineScope {
 public:
  SimMachineScope() = default;
  ~SimMachineScope();
  SimMachineScope(SimMachineScope&& other) noexcept;
  SimMachineScope& operator=(SimMachineScope&&) = delete;
  SimMachineScope(const SimMachineScope&) = delete;
  SimMachineScope& operator=(const SimMachineScope&) = delete;

 private:
  friend class SimMachineBuilder;
  bool m_installed = false;
};

// Stages a machine in a test. Starts as a 64-bit (x64) Windows 10 22H2
// workstation named "PC" with drive C: (\Device\HarddiskVolume1, NTFS), the
// server service's devices (\Device\LanmanServer, \Device\Srv2,
// \Device\SrvAdmin) and console sessions 0 and 1, whose current process is
// a 32-bit service (id 1000, SYSTEM, session 0, C:\Windows\system32);
// FillMachineDefaults completes it when it is built. Every method answers the
// builder, so calls chain.
class SimMachineBuilder {
 public:
  SimMachineBuilder();

  SimMachineBuilder& Computer(std::u16string name);
  SimMachineBuilder& Os(DWORD major, DWORD minor, DWORD build, BYTE productType = VER_NT_WORKSTATION);
  SimMachineBuilder& NativeMachine(WORD machine);
  // A starter edition of Windows (SM_STARTER non-zero).
  SimMachineBuilder& StarterEdition(bool starter = true);

  // A local drive; without a device name fixed, removable and RAM drives get
  // the next \Device\HarddiskVolumeN, CD-ROM drives \Device\CdRomN.
  SimMachineBuilder& Drive(char16_t letter, UINT type, std::u16string deviceName = {},
                           std::u16string fileSystem = u"NTFS");
  // A network drive leading to \\server\share, for one user or for all.
  SimMachineBuilder& NetworkDrive(char16_t letter, std::u16string remotePath, std::u16string forUserSid = {});
  SimMachineBuilder& Share(std::u16string name, std::u16string localPath);
  SimMachineBuilder& Device(std::u16string ntName);
  SimMachineBuilder& NoDevice(std::u16string_view ntName);

  SimMachineBuilder& File(std::u16string path, std::string_view content);
  SimMachineBuilder& File(FileEntry entry);
  SimMachineBuilder& Directory(std::u16string path);

  // Registry keys and values, at the path given (the 32-bit view of
  // HKLM\SOFTWARE is staged under SOFTWARE\WOW6432Node). Keys on the way are
  // created; a value of the same name is replaced.
  SimMachineBuilder& RegKey(Hive hive, std::u16string_view keyPath);
  SimMachineBuilder& RegValue(Hive hive, std::u16string_view keyPath, std::u16string name,
                              std::u16string_view text);  // REG_SZ
  SimMachineBuilder& RegExpandSz(Hive hive, std::u16string_view keyPath, std::u16string name, std::u16string_view text);
  SimMachineBuilder& RegMultiSz(Hive hive, std::u16string_view keyPath, std::u16string name,
                                const std::vector<std::u16string>& texts);
  SimMachineBuilder& RegDword(Hive hive, std::u16string_view keyPath, std::u16string name, DWORD value);
  SimMachineBuilder& RegQword(Hive hive, std::u16string_view keyPath, std::u16string name, uint64_t value);
  SimMachineBuilder& RegBinary(Hive hive, std::u16string_view keyPath, std::u16string name, std::vector<BYTE> bytes);
  // Any type with any bytes (a REG_DWORD of 3 bytes, a text without its NUL).
  SimMachineBuilder& RegRaw(Hive hive, std::u16string_view keyPath, std::u16string name, DWORD type,
                            std::vector<BYTE> bytes);

  // A local user with a profile under C:\Users\<name>.
  SimMachineBuilder& User(std::u16string sid, std::u16string name, std::u16string domain);
  SimMachineBuilder& User(UserAccount account);

  // Replaces a process of the same id. Staging the current process's id
  // replaces the default current process: give it IMAGE_FILE_MACHINE_I386 to
  // keep it a 32-bit process (machine 0 is the native machine).
  SimMachineBuilder& Process(ProcessEntry process);
  SimMachineBuilder& CurrentProcess(DWORD id);
  SimMachineBuilder& LogonSession(LogonSessionEntry session);
  SimMachineBuilder& Session(DWORD id, USHORT protocolType);
  // A Remote Desktop session of a user from a client computer.
  SimMachineBuilder& RemoteSession(DWORD id, std::u16string userName, std::u16string domain, std::u16string clientName,
                                   std::u16string clientAddress);

  SimMachineBuilder& Folder(int csidl, std::u16string path, WORD guestMachine = IMAGE_FILE_MACHINE_UNKNOWN);
  SimMachineBuilder& Variable(std::u16string name, std::u16string value,
                              WORD guestMachine = IMAGE_FILE_MACHINE_UNKNOWN);
  SimMachineBuilder& Address(std::u16string text);
  // The name that reverse lookup of an address gives.
  SimMachineBuilder& HostName(std::u16string address, std::u16string name);
  SimMachineBuilder& MissingFunction(std::string module, std::string name);
  // A system file that Windows Resource Protection protects (full path).
  SimMachineBuilder& ProtectedFile(std::u16string path);

  // For whatever the shortcuts do not cover.
  SimMachineModel& Model() { return m_model; }

  // The model with FillMachineDefaults applied.
  SimMachineModel Build() const;

  // Build and InstallMachine; the scope uninstalls it.
  SimMachineScope Install() const;

 private:
  RegistryKey& Key(Hive hive, std::u16string_view keyPath);
  SimMachineBuilder& Value(Hive hive, std::u16string_view keyPath, std::u16string name, DWORD type,
                           std::vector<BYTE> bytes);

  SimMachineModel m_model;
};

}  // namespace Vexo::Os
