/*
 * Holds the one process-wide simulated machine and each thread's share of it. Callers reach
 * g_machine only through MachineLock, which holds g_machineMutex while they read or change it. A
 * generation counter marks each install and uninstall: CurrentThreadState wipes a thread's state
 * made under an older generation. The guest machine and current process id are also published in
 * atomics for readers that take no lock. Around this sit the handle table's allocator, lookups of
 * processes, accounts, tokens and file facts, text helpers, and the Win32 CloseHandle,
 * GetLastError and SetLastError.
 */
#include "platform/os/machine_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <variant>

#include "platform/os/clock.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/text/text.h"

namespace Vexo::Os::Detail {
namespace fs = std::filesystem;
namespace {

// The lock that MachineLock takes; g_machine is read or changed only while it is held.
std::mutex g_machineMutex;
MachineState g_machine;
// Starts at 1 and only grows through AdvanceMachineGeneration; thread states compare against it to
// tell whether they were made for the machine now installed.
std::atomic<uint64_t> g_generation{1};
// Read without the lock through InstalledGuestMachine; stores use release and loads use acquire,
// so a reader sees the value as it was published.
std::atomic<WORD> g_installedGuestMachine{IMAGE_FILE_MACHINE_UNKNOWN};
std::atomic<DWORD> g_installedCurrentProcessId{0};

// Handle values grow and are never reused within the process, so that a
// handle used after its close is caught rather than aliased. Multiples of 4
// as on Windows; (HANDLE)-1 and -2 stay pseudo handles.
std::atomic<uintptr_t> g_nextHandle{0x1000};

// The storage behind t_threadState; reach it through CurrentThreadState, which also resets it when
// the generation changes.
thread_local ThreadState t_thread;
// The thread's state once it was first asked for: a plain pointer is found
// with one look-up, where t_thread is checked for its first use each time.
// It and the last error are read by most calls: they take the initial-exec
// model (a fixed offset from the thread pointer, a few bytes of the static
// TLS room that the loader keeps for libraries) instead of a lookup call.
#define VEXO_FIXED_TLS __attribute__((tls_model("initial-exec")))
thread_local ThreadState* t_threadState VEXO_FIXED_TLS = nullptr;
// Only the calling thread reads or writes this, so GetLastError and SetLastError take no lock.
thread_local DWORD t_lastError VEXO_FIXED_TLS = ERROR_SUCCESS;
#undef VEXO_FIXED_TLS

// Shifts Unix seconds to the 1601 epoch and counts 100 ns units, truncating the nanoseconds:
// tv_nsec 250 adds 2 units. A time before 1601 gives 0 instead of a negative value.
uint64_t FileTimeFromTimespec(const timespec& time) {
  const int64_t units = (static_cast<int64_t>(time.tv_sec) + static_cast<int64_t>(kSecondsFrom1601To1970)) *
                            static_cast<int64_t>(kFileTimeUnitsPerSecond) +
                        time.tv_nsec / 100;
  return units < 0 ? 0 : static_cast<uint64_t>(units);
}

// True for a drive folder such as <root>/C, whose parent is the root, and for a share folder such
// as <root>/UNC/server/share, whose grandparent is <root>/UNC; <root>/C/Windows is false.
bool IsRootHostPath(const MachineState& machine, const fs::path& hostPath) {
  const fs::path parent = hostPath.parent_path();
  return parent == machine.root || parent.parent_path() == machine.root / "UNC";
}

}  // namespace

// Only a descriptor that is not negative is owned and closed.
UniqueFd::~UniqueFd() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

// The self-move check keeps the descriptor from being closed while it is still held; afterwards
// other holds -1, so its destructor closes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

MachineLock::MachineLock() : m_lock(g_machineMutex), m_state(&g_machine) {}

uint64_t MachineGeneration() { return g_generation.load(std::memory_order_acquire); }

void AdvanceMachineGeneration() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// The first call on a thread caches the pointer. A state left over from an earlier generation,
// such as impersonation under a machine since uninstalled, is replaced by a default one stamped
// with the current generation.
ThreadState& CurrentThreadState() {
  ThreadState* thread = t_threadState;
  if (thread == nullptr) {
    thread = &t_thread;
    t_threadState = thread;
  }
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (thread->generation != generation) {
    *thread = ThreadState{};
    thread->generation = generation;
  }
  return *thread;
}

void SetThreadLastError(DWORD error) { t_lastError = error; }

HANDLE AddHandle(MachineState& machine, HandleEntry&& entry) {
  HandleEntry* added = nullptr;
  return AddHandle(machine, std::move(entry), added);
}

// Values come from one process-wide counter in steps of 4 and are never handed out twice. added
// points at the entry now in the table.
HANDLE AddHandle(MachineState& machine, HandleEntry&& entry, HandleEntry*& added) {
  const uintptr_t value = g_nextHandle.fetch_add(4);
  added = &machine.handles.Add(value, std::move(entry));
  return reinterpret_cast<HANDLE>(value);
}

// Adds a default entry, whose object is an empty FileObject as the static_assert guarantees, and
// sets only its access; the caller fills in the file through added.
HANDLE AddFileHandle(MachineState& machine, ACCESS_MASK access, HandleEntry*& added) {
  static_assert(std::is_same_v<std::variant_alternative_t<0, HandleObject>, FileObject>,
                "an empty entry holds an empty FileObject");
  const uintptr_t value = g_nextHandle.fetch_add(4);
  added = &machine.handles.AddEmpty(value);
  added->access = access;
  return reinterpret_cast<HANDLE>(value);
}

HandleEntry* FindHandle(MachineState& machine, HANDLE handle) {
  return machine.handles.Find(reinterpret_cast<uintptr_t>(handle));
}

bool RemoveHandle(MachineState& machine, HANDLE handle) {
  return machine.handles.Remove(reinterpret_cast<uintptr_t>(handle));
}

// Linear search of the model's processes; the first entry with the id wins, and nullptr when none
// has it.
const ProcessEntry* FindProcess(const MachineState& machine, DWORD id) {
  for (const auto& process : machine.model.processes) {
    if (process.id == id) {
      return &process;
    }
  }
  return nullptr;
}

// nullptr without an installed machine, or when the model lists no process under currentProcessId.
const ProcessEntry* CurrentProcessEntry(const MachineState& machine) {
  return machine.installed ? FindProcess(machine, machine.model.currentProcessId) : nullptr;
}

// A machine of 0 stands for the native machine, so a process staged with 0 reports nativeMachine.
WORD ProcessMachine(const MachineState& machine, const ProcessEntry& process) {
  return process.machine == IMAGE_FILE_MACHINE_UNKNOWN ? machine.model.nativeMachine : process.machine;
}

// Only AMD64 and ARM64 count as 64-bit; any other value, 0 included, is treated as 32-bit.
bool Is64BitMachine(WORD machine) { return machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_ARM64; }

WORD CurrentGuestMachine(const MachineState& machine) {
  return machine.installed ? machine.currentGuestMachine : IMAGE_FILE_MACHINE_UNKNOWN;
}

WORD InstalledGuestMachine() { return g_installedGuestMachine.load(std::memory_order_acquire); }

void PublishInstalledGuestMachine(WORD machine) { g_installedGuestMachine.store(machine, std::memory_order_release); }

DWORD InstalledCurrentProcessId() { return g_installedCurrentProcessId.load(std::memory_order_acquire); }

void PublishInstalledCurrentProcessId(DWORD id) { g_installedCurrentProcessId.store(id, std::memory_order_release); }

// Derives the guest from the model: none without a current process, on a 32-bit native machine, or
// for a 64-bit image. An I386 process on an AMD64 machine gives I386.
WORD GuestMachineOfCurrentProcess(const MachineState& machine) {
  const ProcessEntry* self = CurrentProcessEntry(machine);
  if (self == nullptr || !Is64BitMachine(machine.model.nativeMachine)) {
    return IMAGE_FILE_MACHINE_UNKNOWN;
  }
  const WORD own = ProcessMachine(machine, *self);
  return Is64BitMachine(own) ? IMAGE_FILE_MACHINE_UNKNOWN : own;
}

// Reads the currentGuestMachine field kept in the state rather than deriving it again from the
// process list.
bool CurrentProcessIsWow64(const MachineState& machine) {
  return CurrentGuestMachine(machine) != IMAGE_FILE_MACHINE_UNKNOWN;
}

// The thread's impersonation token takes precedence; otherwise the token kept for the current
// process id is used, and nullptr when there is none.
std::shared_ptr<const TokenData> EffectiveToken(const MachineState& machine) {
  ThreadState& thread = CurrentThreadState();
  if (thread.impersonation) {
    return thread.impersonation;
  }
  auto it = machine.processTokens.find(machine.model.currentProcessId);
  return it == machine.processTokens.end() ? nullptr : it->second;
}

std::u16string EffectiveUserSid(const MachineState& machine) {
  auto token = EffectiveToken(machine);
  return token ? token->userSid : std::u16string();
}

// The first account whose SID text matches without regard to case.
const UserAccount* FindAccount(const MachineState& machine, std::u16string_view sid) {
  for (const auto& account : machine.model.accounts) {
    if (EqualsNoCase(account.sid, sid)) {
      return &account;
    }
  }
  return nullptr;
}

// An account text matches a SID's text without case exactly when its binary
// form (kept only for a text spelt as the SID's own) is the same SID; any
// other account text is compared as text.
const UserAccount* FindAccountOfSid(const MachineState& machine, const BinarySid& sid) {
  // accountSids is only used while it runs parallel to accounts; when the sizes differ, every
  // account is compared as text.
  const auto& accounts = machine.model.accounts;
  if (machine.accountSids.size() != accounts.size()) {
    return FindAccount(machine, sid.Text());
  }
  std::optional<std::u16string> text;  // made only for an account without a binary form
  for (size_t i = 0; i < accounts.size(); ++i) {
    const std::optional<BinarySid>& binary = machine.accountSids[i];
    if (binary) {
      if (*binary == sid) {
        return &accounts[i];
      }
      continue;
    }
    if (!text) {
      text = sid.Text();
    }
    if (EqualsNoCase(accounts[i].sid, *text)) {
      return &accounts[i];
    }
  }
  return nullptr;
}

// Builds a list parallel to accounts: entry i is accounts[i]'s binary SID, or empty when the text
// does not parse or does not print back the same.
std::vector<std::optional<BinarySid>> AccountSidsOf(const std::vector<UserAccount>& accounts) {
  std::vector<std::optional<BinarySid>> sids;
  sids.reserve(accounts.size());
  for (const auto& account : accounts) {
    std::optional<BinarySid> binary = BinarySid::FromText(account.sid);
    if (binary && !EqualsNoCase(binary->Text(), account.sid)) {
      binary.reset();  // leading zeros and the like: compared as text
    }
    sids.push_back(binary);
  }
  return sids;
}

// A path that stat cannot reach is passed on as absent, so EntryFactsFromStat gives only default
// facts for it.
DirectoryEntry ReadEntryFacts(const MachineState& machine, const fs::path& hostPath, std::u16string name) {
  struct stat info {};
  const bool present = ::stat(hostPath.c_str(), &info) == 0;
  return EntryFactsFromStat(machine, hostPath.native(), std::move(name), present ? &info : nullptr);
}

// Linux keeps no creation time, so the last write time stands in for it. Side-table attributes
// replace the default ones, and the DIRECTORY bit is kept for a directory. Zero attributes on a
// file become FILE_ATTRIBUTE_NORMAL. Each time that is set in the side table overrides the one
// from stat.
DirectoryEntry EntryFactsFromStat(const MachineState& machine, std::string_view hostPath, std::u16string name,
                                  const struct ::stat* info) {
  DirectoryEntry entry;
  entry.name = std::move(name);
  const bool present = info != nullptr;
  const bool directory = present && S_ISDIR(info->st_mode);
  if (present) {
    entry.lastWriteTime = FileTimeFromTimespec(info->st_mtim);
    entry.lastAccessTime = FileTimeFromTimespec(info->st_atim);
    entry.creationTime = entry.lastWriteTime;
    entry.size = directory ? 0 : static_cast<uint64_t>(info->st_size);
  }
  entry.attributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (directory && IsRootHostPath(machine, fs::path(hostPath))) {
    entry.attributes |= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  }
  auto it = machine.files.find(hostPath);
  if (it != machine.files.end()) {
    const FileFacts& facts = it->second;
    if (facts.attributes) {
      entry.attributes = *facts.attributes | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
      if (entry.attributes == 0) {
        entry.attributes = FILE_ATTRIBUTE_NORMAL;
      }
    }
    entry.creationTime = facts.creationTime.value_or(entry.creationTime);
    entry.lastAccessTime = facts.lastAccessTime.value_or(entry.lastAccessTime);
    entry.lastWriteTime = facts.lastWriteTime.value_or(entry.lastWriteTime);
  }
  return entry;
}

// Looks up only: a path without facts gives nullptr and nothing is added.
FileFacts* FindFileFacts(MachineState& machine, std::string_view hostPath) {
  auto it = machine.files.find(hostPath);
  return it == machine.files.end() ? nullptr : &it->second;
}

// Creates the facts on first use, and gives an empty owner the default owner SID on every call.
FileFacts& FileFactsFor(MachineState& machine, std::string_view hostPath) {
  auto it = machine.files.find(hostPath);
  if (it == machine.files.end()) {
    it = machine.files.emplace(std::string(hostPath), FileFacts{}).first;
  }
  FileFacts& facts = it->second;
  if (facts.ownerSid.empty()) {
    facts.ownerSid = std::u16string(kDefaultOwnerSid);
  }
  return facts;
}

std::string HostName(std::u16string_view name) { return Vexo::Text::Utf16ToUtf8(name); }

// A 100-unit ASCII name is copied in pieces of 64 and then 36. At the first unit of 0x80 or above,
// text is cut back to its old length and the whole name is converted through HostName.
void AppendHostName(std::string& text, std::u16string_view name) {
  // ASCII units are one byte each, unchanged, narrowed a piece at a time on
  // the stack; anything else goes through the text module.
  const size_t start = text.size();
  char piece[64];
  for (size_t at = 0; at < name.size(); at += sizeof(piece)) {
    const std::u16string_view units = name.substr(at, sizeof(piece));
    for (size_t i = 0; i < units.size(); ++i) {
      if (units[i] >= 0x80) {
        text.resize(start);
        text += HostName(name);
        return;
      }
      piece[i] = static_cast<char>(units[i]);
    }
    text.append(piece, units.size());
  }
}

std::u16string WindowsName(const fs::path& hostName) { return Vexo::Text::Utf8ToUtf16(hostName.string()); }

std::u16string WindowsNameOfHostText(std::string_view hostName) { return Vexo::Text::Utf8ToUtf16(hostName); }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return Vexo::Text::EqualsNoCase(a, b); }

// Needs room for the terminating NUL: "abc" needs a capacity of 4. On failure the buffer is left
// unchanged.
bool CopyText(std::u16string_view text, char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity < text.size() + 1) {
    return false;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = u'\0';
  return true;
}

// The low 32 bits fill dwLowDateTime and the high 32 bits dwHighDateTime.
FILETIME ToFileTime(uint64_t time) {
  return FILETIME{static_cast<DWORD>(time & 0xFFFFFFFF), static_cast<DWORD>(time >> 32)};
}

}  // namespace Vexo::Os::Detail

namespace Vexo::Os {

// Any other handle is removed under the lock. An unknown handle, or one closed already, fails with
// ERROR_INVALID_HANDLE and answers 0. Handle values are never reused, so a second close of the
// same handle fails.
BOOL CloseHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == reinterpret_cast<HANDLE>(~uintptr_t{1})) {
    return 1;  // pseudo handles of the current process and thread
  }
  Detail::MachineLock machine;
  if (!Detail::RemoveHandle(*machine, handle)) {
    return Detail::FailWith<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  return 1;
}

DWORD GetLastError() { return Detail::t_lastError; }

void SetLastError(DWORD error) { Detail::t_lastError = error; }

}  // namespace Vexo::Os
