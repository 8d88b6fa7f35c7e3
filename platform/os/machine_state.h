// The installed machine's run-time state, shared by the subjects of the
// simulated machine (not for use outside platform/os): the model, the file
// side table, process address spaces, tokens, the process-local handle table
// and the per-thread state. Everything in MachineState is guarded by the one
// machine lock (LockMachine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os/binary_sid.h"
#include "platform/os/handle_table.h"
#include "platform/os/host_path.h"
#include "platform/os/machine.h"
#include "platform/os/win_types.h"

// The host's file status (<sys/stat.h>).
struct stat;

namespace Vexo::Os::Detail {

// The owner of a file that stages none: BUILTIN\Administrators.
inline constexpr std::u16string_view kDefaultOwnerSid = u"S-1-5-32-544";

// What Linux does not keep of a file.
struct FileFacts {
  std::optional<DWORD> attributes;
  std::optional<uint64_t> creationTime;
  std::optional<uint64_t> lastAccessTime;
  std::optional<uint64_t> lastWriteTime;
  std::u16string ownerSid;
  std::vector<std::u16string> deniedSids;
  std::vector<ExtendedAttribute> extendedAttributes;
  std::vector<VersionStringTable> version;
  std::u16string securityDescriptor;  // SDDL given at creation; empty: the default (inherited) security
};

struct MemoryRegion {
  uint64_t base = 0;
  std::vector<BYTE> bytes;
};

struct AddressSpace {
  uint64_t peb32 = 0;  // 0: no 32-bit PEB
  uint64_t peb64 = 0;  // 0: no 64-bit PEB
  std::vector<MemoryRegion> regions;
};

struct TokenData {
  std::u16string userSid;
  std::optional<BinarySid> userSidBinary;  // made with userSid; none when the text is not a SID
  DWORD sessionId = 0;
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD logonType = 0;                       // 0: the process's own logon
  uint64_t logonId = 0;                      // its logon session; 0: the system's
  bool restricted = false;                   // made by CreateRestrictedToken
  std::vector<std::u16string> denyOnlySids;  // SIDs disabled by CreateRestrictedToken
  std::u16string integrityLevelSid;          // empty: the level of the token it came from
};

// An open file descriptor of a file handle.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd = -1;
};

// One entry of a directory listing, as the directory queries report it.
struct DirectoryEntry {
  std::u16string name;
  DWORD attributes = 0;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
};

struct FileObject {
  // Made member by member, not zeroed whole first as a value-initialised
  // aggregate would be (the path's room in place is large).
  FileObject() {}  // NOLINT(modernize-use-equals-default)

  HostPath hostPath;
  bool directory = false;
  bool root = false;  // the root of a drive or share
  // The drive's file-system name (a view of the model, which the machine's
  // handles never outlive) or a fixed name.
  std::u16string_view fileSystem;
  UniqueFd fd;            // files only
  uint64_t position = 0;  // files only
  // Directory scan: the entries of the scan in progress and the next one.
  bool scanStarted = false;
  std::vector<DirectoryEntry> scan;
  size_t scanNext = 0;
};

struct DeviceObject {
  std::u16string name;
};

struct TokenObject {
  std::shared_ptr<const TokenData> token;
};

struct ProcessObject {
  DWORD id = 0;
};

struct KeyObject {
  Hive hive = Hive::LocalMachine;
  std::vector<std::u16string> path;  // the key's names as stored
};

// A FindFirstFileW search: the matching entries not yet handed out.
struct FindObject {
  std::vector<DirectoryEntry> pending;
  size_t next = 0;
};

// A read-only mapping of a file: its own descriptor (the mapping outlives the
// file handle it was made from) and the file's size when it was made.
struct MappingObject {
  UniqueFd fd;
  uint64_t size = 0;
};

using HandleObject =
    std::variant<FileObject, DeviceObject, TokenObject, ProcessObject, KeyObject, FindObject, MappingObject>;

struct HandleEntry {
  // An empty file object, made without zeroing the entry first (see
  // FileObject).
  HandleEntry() {}  // NOLINT(modernize-use-equals-default)
  HandleEntry(ACCESS_MASK access, HandleObject object) : access(access), object(std::move(object)) {}

  ACCESS_MASK access = 0;
  HandleObject object;
};

// The Windows directory as the file-system redirection compares paths with
// it: its drive letter (0 unless it is a drive path) and names, kept with the
// text they were parsed from.
struct ParsedWindowsDirectory {
  std::u16string text;
  char16_t drive = 0;
  std::vector<std::u16string> components;
  // Parsed at install from the installed model, which no call changes: used
  // as it is, without comparing the text again.
  bool fixed = false;
};

// Host paths ordered by length, then by bytes: the paths of one machine share
// its root, and a look-up among them mostly tells them apart by their length
// without comparing that root again. (Nothing walks the files in order.)
struct HostPathOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

struct MachineState {
  bool installed = false;
  SimMachineModel model;
  std::filesystem::path root;
  std::map<std::string, FileFacts, HostPathOrder> files;  // by host path
  // Whether any file was staged with users denied: denials are only staged,
  // so without one no path is looked up for them.
  bool deniedFilesStaged = false;
  std::map<DWORD, AddressSpace> memory;                             // by process id
  std::map<DWORD, std::shared_ptr<const TokenData>> processTokens;  // primary tokens
  // The binary SID of each of model.accounts (same order), made at install;
  // none where the account's text is not the SID's own "S-1-..." spelling
  // (such an account is compared by text).
  std::vector<std::optional<BinarySid>> accountSids;
  HandleTable<HandleEntry> handles;
  std::map<std::string, int> loadedLibraries;     // by module name, use count
  ParsedWindowsDirectory parsedWindowsDirectory;  // of model.windowsDirectory
  // The guest machine the current process runs as (0 when native), made at
  // install: the current process and the machines are fixed from then on.
  WORD currentGuestMachine = IMAGE_FILE_MACHINE_UNKNOWN;
  int winsockStarts = 0;
};

// Exclusive access to the machine for the life of the object.
class MachineLock {
 public:
  MachineLock();
  MachineState* operator->() { return m_state; }
  MachineState& operator*() { return *m_state; }

 private:
  std::unique_lock<std::mutex> m_lock;
  MachineState* m_state;
};

// Changes whenever a machine is installed or uninstalled, so that state a
// thread kept from an earlier machine is dropped.
uint64_t MachineGeneration();
void AdvanceMachineGeneration();

// The calling thread's state: impersonation and 32-bit file-system
// redirection, reset when the machine changed since the thread last looked.
struct ThreadState {
  uint64_t generation = 0;
  std::shared_ptr<const TokenData> impersonation;
  bool redirectionDisabled = false;
};
ThreadState& CurrentThreadState();

// Handle table.
HANDLE AddHandle(MachineState& machine, HandleEntry&& entry);
// The same, handing back the entry as the table holds it (to be filled in
// place).
HANDLE AddHandle(MachineState& machine, HandleEntry&& entry, HandleEntry*& added);
// A handle with `access` to an empty FileObject made where the table holds
// it, handed back in `added` to be filled in place.
HANDLE AddFileHandle(MachineState& machine, ACCESS_MASK access, HandleEntry*& added);
HandleEntry* FindHandle(MachineState& machine, HANDLE handle);
bool RemoveHandle(MachineState& machine, HANDLE handle);

void SetThreadLastError(DWORD error);

// Answers `result` after setting the thread's last error, for the many calls
// that fail with a Win32 error.
template <typename Result>
Result FailWith(DWORD error, Result result) {
  SetThreadLastError(error);
  return result;
}

// The current process and its effective facts.
const ProcessEntry* FindProcess(const MachineState& machine, DWORD id);
const ProcessEntry* CurrentProcessEntry(const MachineState& machine);
// The image machine of a process (its own, or the native one).
WORD ProcessMachine(const MachineState& machine, const ProcessEntry& process);
bool Is64BitMachine(WORD machine);
// True when the current process is a 32-bit guest of a 64-bit machine.
bool CurrentProcessIsWow64(const MachineState& machine);
// The guest machine the current process runs as (0 when native).
WORD CurrentGuestMachine(const MachineState& machine);
// The same worked out from the model, for currentGuestMachine at install.
WORD GuestMachineOfCurrentProcess(const MachineState& machine);
// The installed machine's currentGuestMachine, read without the machine lock
// (published by PublishInstalledGuestMachine at install and uninstall).
WORD InstalledGuestMachine();
void PublishInstalledGuestMachine(WORD machine);
// The installed machine's current process id (0 without a machine or without
// a current process entry), read without the machine lock: processes are
// never removed from an installed machine, so the id is fixed from install
// to uninstall (published by PublishInstalledCurrentProcessId then).
DWORD InstalledCurrentProcessId();
void PublishInstalledCurrentProcessId(DWORD id);

// The token deciding the calling thread's access: its impersonation token, or
// the current process's primary token (null without a current process).
std::shared_ptr<const TokenData> EffectiveToken(const MachineState& machine);
std::u16string EffectiveUserSid(const MachineState& machine);

// The process behind a process handle (or the current-process pseudo handle)
// when the handle has `needed` access (PROCESS_QUERY_INFORMATION includes
// PROCESS_QUERY_LIMITED_INFORMATION); null with `error` set otherwise.
const ProcessEntry* ProcessOfHandle(MachineState& machine, HANDLE handle, ACCESS_MASK needed, DWORD& error);

// The address space of a process as other processes read it (processes.cpp).
AddressSpace BuildAddressSpace(const MachineState& machine, const ProcessEntry& process);

const UserAccount* FindAccount(const MachineState& machine, std::u16string_view sid);
// The account of a binary SID: the one FindAccount finds for its text.
const UserAccount* FindAccountOfSid(const MachineState& machine, const BinarySid& sid);
// The binary forms of the accounts' SIDs, for accountSids.
std::vector<std::optional<BinarySid>> AccountSidsOf(const std::vector<UserAccount>& accounts);

// The facts of a file or directory of the machine at a host path.
DirectoryEntry ReadEntryFacts(const MachineState& machine, const std::filesystem::path& hostPath, std::u16string name);
// The same from the host's answer to stat() on that path, made by the
// caller (null: the entry is not there).
DirectoryEntry EntryFactsFromStat(const MachineState& machine, std::string_view hostPath, std::u16string name,
                                  const struct ::stat* info);
FileFacts* FindFileFacts(MachineState& machine, std::string_view hostPath);
FileFacts& FileFactsFor(MachineState& machine, std::string_view hostPath);

// Text helpers shared by the subjects.
std::string HostName(std::u16string_view name);
// Appends HostName(name) to `text`.
void AppendHostName(std::string& text, std::u16string_view name);
std::u16string WindowsName(const std::filesystem::path& hostName);
std::u16string WindowsNameOfHostText(std::string_view hostName);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// Copies `text` and its NUL into a buffer of `capacity` units when it fits.
bool CopyText(std::u16string_view text, char16_t* buffer, size_t capacity);

FILETIME ToFileTime(uint64_t time);

// Binary SIDs and their "S-1-..." texts (security.cpp).
std::optional<std::vector<BYTE>> SidBytesFromText(std::u16string_view text);
std::optional<std::u16string> SidTextOf(const void* sid);

}  // namespace Vexo::Os::Detail
