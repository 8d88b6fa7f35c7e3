#include "platform/maker/kvlutil/fs_redirection.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/machine.h"
#include "platform/os/modules.h"
#include "platform/os/processes.h"
#include "platform/os/system_info.h"
#include "platform/text/text.h"

namespace {

using DisableFunction = Vexo::Os::BOOL (*)(Vexo::Os::PVOID*);
using RevertFunction = Vexo::Os::BOOL (*)(Vexo::Os::PVOID);
using IsWow64Function = Vexo::Os::BOOL (*)(Vexo::Os::HANDLE, Vexo::Os::BOOL*);

// What one disable call changed, handed out as its old value.
struct SavedRedirection {
  bool wasDisabled = false;                  // this library's record before the call
  bool systemSwitched = false;               // the system's redirection was switched off
  Vexo::Os::PVOID systemOldValue = nullptr;  // the system's value, for its revert
};

// The redirected folders named by KvlUtilSetRedirectedPathPrefixes, without
// trailing backslashes. A list once published never changes: a new list
// replaces it and counts one more version.
using PrefixList = std::vector<std::u16string>;

std::mutex g_prefixesLock;
std::shared_ptr<const PrefixList> g_prefixes;  // null: none
std::atomic<uint64_t> g_prefixesVersion{0};    // changed under g_prefixesLock

// The kernel32 function of that name, or null where the system has none.
template <typename Function>
Function LookUpKernel32Function(const char* name) {
  Vexo::Os::HMODULE kernel32 = Vexo::Os::GetModuleHandleA("kernel32");
  if (kernel32 == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<Function>(Vexo::Os::GetProcAddress(kernel32, name));
}

// A kernel32 function found once for the installed machine: a machine answers
// the same address until another is installed. A function the machine lacks
// is looked up again on each use, so that the lookup fails (and sets the
// thread's last error) as often as it did.
template <typename Function>
class Kernel32Function {
 public:
  explicit Kernel32Function(const char* name) : m_name(name) {}

  Function Get() {
    const uint64_t generation = Vexo::Os::InstalledMachineGeneration();
    {
      std::lock_guard lock(m_lock);
      if (m_function != nullptr && m_generation == generation) {
        return m_function;
      }
    }
    // Looked up without the lock; the generation read before the lookup
    // keeps an answer of a machine replaced meanwhile from being reused.
    const Function function = LookUpKernel32Function<Function>(m_name);
    std::lock_guard lock(m_lock);
    m_function = function;
    m_generation = generation;
    return function;
  }

 private:
  const char* m_name;
  std::mutex m_lock;
  Function m_function = nullptr;
  uint64_t m_generation = 0;
};

Kernel32Function<IsWow64Function> g_isWow64Process("IsWow64Process");
Kernel32Function<DisableFunction> g_disableRedirection("Wow64DisableWow64FsRedirection");
Kernel32Function<RevertFunction> g_revertRedirection("Wow64RevertWow64FsRedirection");

// What the calling thread learnt of the installed machine; it holds while the
// machine's generation stays (the process's architecture and the system
// directory are fixed facts of a machine). Only answers reached without a
// failure are kept: a failing step runs again on each use, as it did, and
// sets the thread's last error each time.
struct MachineFacts {
  uint64_t generation = 0;
  bool redirectionKnown = false;  // wow64 and the system directory below
  bool wow64 = false;             // the process runs under WOW64
  // The system directory of a WOW64 process, lower-cased unit by unit for the
  // comparison, and its length.
  char16_t systemLowered[Vexo::Os::MAX_PATH] = {};
  size_t systemLength = 0;
  DisableFunction disable = nullptr;  // found kernel32 functions
  RevertFunction revert = nullptr;
};

// Records of the disable calls that may be outstanding at once without a heap
// block; deeper nesting takes its records from the heap.
constexpr size_t kSavedSlots = 8;

// The calling thread's state, plain values reached without a per-thread
// constructor. The exported calls look it up once and hand it on.
struct ThreadFacts {
  bool disabled = false;  // this library switched redirection off
  MachineFacts machine;
  // The prefix list of the version this thread read last, kept alive by
  // t_prefixesHeld (null: none).
  uint64_t prefixesVersion = 0;
  const PrefixList* prefixes = nullptr;
  // The records of this thread's disable calls not yet reverted; the value
  // handed out is the address of its record.
  SavedRedirection slots[kSavedSlots] = {};
  bool slotUsed[kSavedSlots] = {};
};

thread_local ThreadFacts t_facts;
thread_local std::shared_ptr<const PrefixList> t_prefixesHeld;
// Records beyond the slots; what a thread leaves behind goes with it.
thread_local std::vector<std::unique_ptr<SavedRedirection>> t_savedBeyondSlots;

// The thread's facts of the machine installed now.
MachineFacts& MachineFactsOf(ThreadFacts& thread) {
  const uint64_t generation = Vexo::Os::InstalledMachineGeneration();
  if (thread.machine.generation != generation) {
    thread.machine.generation = generation;
    thread.machine.redirectionKnown = false;
    thread.machine.disable = nullptr;
    thread.machine.revert = nullptr;
  }
  return thread.machine;
}

// The published prefix list, read again by the thread only when a new one
// was published.
const PrefixList* PrefixesOf(ThreadFacts& thread) {
  if (thread.prefixesVersion != g_prefixesVersion.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_prefixesLock);
    t_prefixesHeld = g_prefixes;
    thread.prefixes = t_prefixesHeld.get();
    thread.prefixesVersion = g_prefixesVersion.load(std::memory_order_relaxed);
  }
  return thread.prefixes;
}

// The path past a leading "\\?\" or "\??\".
const char16_t* WithoutExtendedPrefix(const char16_t* path) {
  if (path[0] == u'\\' && (path[1] == u'\\' || path[1] == u'?') && path[2] == u'?' && path[3] == u'\\') {
    return path + 4;
  }
  return path;
}

// The unit lower-cased as the text module does (ASCII answered here).
char16_t Lowered(char16_t unit) {
  if (unit < 0x80) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
  }
  return Vexo::Text::ToLower(unit);
}

// Whether the zero-terminated path begins with the folder, ignoring case
// (each unit equal or equal once both are lower-cased), followed by '\' or
// the path's end. `lowered`: the folder's units are lower-cased already.
template <bool lowered>
bool IsUnderFolder(const char16_t* path, std::u16string_view folder) {
  if (folder.empty()) {
    return false;
  }
  for (size_t index = 0; index < folder.size(); ++index) {
    const char16_t unit = path[index];
    if (unit == 0) {
      return false;  // the path is shorter
    }
    if (unit != folder[index] && Lowered(unit) != (lowered ? folder[index] : Lowered(folder[index]))) {
      return false;
    }
  }
  const char16_t next = path[folder.size()];
  return next == 0 || next == u'\\';
}

// Whether the system's redirector rewrites the path for this process: the
// process runs under WOW64 and the path lies in the system directory (which
// such a process is told is System32).
bool IsRedirectedBySystem(ThreadFacts& thread, const char16_t* path) {
  MachineFacts& machine = MachineFactsOf(thread);
  if (!machine.redirectionKnown) {
    const auto isWow64Process = g_isWow64Process.Get();
    Vexo::Os::BOOL wow64 = 0;
    if (isWow64Process == nullptr || isWow64Process(Vexo::Os::GetCurrentProcess(), &wow64) == 0) {
      return false;
    }
    if (wow64 != 0) {
      // Only the `length` units written are read.
      const Vexo::Os::UINT length = Vexo::Os::GetSystemDirectoryW(machine.systemLowered, Vexo::Os::MAX_PATH);
      if (length == 0 || length >= Vexo::Os::MAX_PATH) {
        return false;
      }
      std::transform(machine.systemLowered, machine.systemLowered + length, machine.systemLowered, Lowered);
      machine.systemLength = length;
    }
    machine.wow64 = wow64 != 0;
    machine.redirectionKnown = true;
  }
  return machine.wow64 && IsUnderFolder<true>(path, std::u16string_view(machine.systemLowered, machine.systemLength));
}

// The calls below take the thread's state from the exported calls: kept out
// of line and unspecialised, they read it through a plain reference instead
// of looking the thread's storage up again at every use. (Clang has no
// noipa: out of line is the most it is told.)
#if defined(__clang__)
#define VEXO_FS_REDIRECTION_APART [[gnu::noinline]]
#else
#define VEXO_FS_REDIRECTION_APART [[gnu::noipa]]
#endif

VEXO_FS_REDIRECTION_APART bool IsRedirected(ThreadFacts& thread, const char16_t* path) {
  const char16_t* const plain = WithoutExtendedPrefix(path);
  if (const PrefixList* prefixes = PrefixesOf(thread)) {
    for (const std::u16string& prefix : *prefixes) {
      if (IsUnderFolder<false>(plain, prefix)) {
        return true;
      }
    }
  }
  return IsRedirectedBySystem(thread, plain);
}

// A cleared record for a disable call: a free slot, or a heap block.
SavedRedirection* TakeRecord(ThreadFacts& thread) {
  for (size_t index = 0; index < kSavedSlots; ++index) {
    if (!thread.slotUsed[index]) {
      thread.slotUsed[index] = true;
      thread.slots[index] = SavedRedirection{};
      return &thread.slots[index];
    }
  }
  t_savedBeyondSlots.push_back(std::make_unique<SavedRedirection>());
  return t_savedBeyondSlots.back().get();
}

// Copies out and frees the record handed out as `value` by this thread's
// disable calls; false when there is none.
bool ReleaseRecord(ThreadFacts& thread, const void* value, SavedRedirection& record) {
  for (size_t index = 0; index < kSavedSlots; ++index) {
    if (thread.slotUsed[index] && &thread.slots[index] == value) {
      record = thread.slots[index];
      thread.slotUsed[index] = false;
      return true;
    }
  }
  const auto found =
      std::find_if(t_savedBeyondSlots.begin(), t_savedBeyondSlots.end(),
                   [value](const std::unique_ptr<SavedRedirection>& saved) { return saved.get() == value; });
  if (found == t_savedBeyondSlots.end()) {
    return false;
  }
  record = **found;
  t_savedBeyondSlots.erase(found);
  return true;
}

VEXO_FS_REDIRECTION_APART void Disable(ThreadFacts& thread, void** oldValue) {
  SavedRedirection* const saved = TakeRecord(thread);
  saved->wasDisabled = thread.disabled;
  MachineFacts& machine = MachineFactsOf(thread);
  if (machine.disable == nullptr) {
    machine.disable = g_disableRedirection.Get();  // a missing one is looked up on each use
  }
  if (machine.disable != nullptr) {
    saved->systemSwitched = machine.disable(&saved->systemOldValue) != 0;
  }
  thread.disabled = true;
  *oldValue = saved;
}

VEXO_FS_REDIRECTION_APART bool Revert(ThreadFacts& thread, void* oldValue) {
  SavedRedirection saved;
  if (!ReleaseRecord(thread, oldValue, saved)) {
    return false;
  }
  if (saved.systemSwitched) {
    MachineFacts& machine = MachineFactsOf(thread);
    if (machine.revert == nullptr) {
      machine.revert = g_revertRedirection.Get();
    }
    if (machine.revert != nullptr) {
      machine.revert(saved.systemOldValue);
    }
  }
  thread.disabled = saved.wasDisabled;
  return true;
}

#undef VEXO_FS_REDIRECTION_APART

}  // namespace

bool OSUtil_IsFileRedirectedByFs(const char16_t* path, uint32_t /*flags*/) {
  return path != nullptr && IsRedirected(t_facts, path);
}

bool OSUtil_DisableWow32FsRedirection(void** oldValue) {
  if (oldValue == nullptr) {
    return false;
  }
  Disable(t_facts, oldValue);
  return true;
}

bool OSUtil_RevertWow32FsRedirection(void* oldValue) { return oldValue != nullptr && Revert(t_facts, oldValue); }

void KvlUtilSetRedirectedPathPrefixes(std::vector<std::u16string> prefixes) {
  for (std::u16string& prefix : prefixes) {
    while (!prefix.empty() && prefix.back() == u'\\') {
      prefix.pop_back();
    }
  }
  std::shared_ptr<const PrefixList> list;
  if (!prefixes.empty()) {
    list = std::make_shared<const PrefixList>(std::move(prefixes));
  }
  std::lock_guard lock(g_prefixesLock);
  g_prefixes = std::move(list);
  g_prefixesVersion.fetch_add(1, std::memory_order_release);
}

bool KvlUtilIsFsRedirectionDisabled() { return t_facts.disabled; }
