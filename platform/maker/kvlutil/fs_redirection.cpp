#include "platform/maker/kvlutil/fs_redirection.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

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
  bool wasDisabled = false;            // this library's record before the call
  bool systemSwitched = false;         // the system's redirection was switched off
  Vexo::Os::PVOID systemOldValue = nullptr;  // the system's value, for its revert
};

thread_local bool t_redirectionDisabled = false;
// The values this thread's disable calls handed out and that are not yet
// reverted; what a thread leaves behind goes with it.
thread_local std::vector<std::unique_ptr<SavedRedirection>> t_saved;

std::mutex g_prefixesLock;
std::vector<std::u16string> g_redirectedPrefixes;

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

std::u16string_view WithoutExtendedPrefix(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\") || path.starts_with(u"\\??\\")) {
    path.remove_prefix(4);
  }
  return path;
}

bool IsUnderFolder(std::u16string_view path, std::u16string_view folder) {
  if (folder.empty() || path.size() < folder.size()) {
    return false;
  }
  if (!Vexo::Text::EqualsNoCase(path.substr(0, folder.size()), folder)) {
    return false;
  }
  return path.size() == folder.size() || path[folder.size()] == u'\\';
}

// Whether the system's redirector rewrites the path for this process: the
// process runs under WOW64 and the path lies in the system directory (which
// such a process is told is System32).
bool IsRedirectedBySystem(std::u16string_view path) {
  const auto isWow64Process = g_isWow64Process.Get();
  Vexo::Os::BOOL wow64 = 0;
  if (isWow64Process == nullptr || isWow64Process(Vexo::Os::GetCurrentProcess(), &wow64) == 0 || wow64 == 0) {
    return false;
  }
  char16_t system[Vexo::Os::MAX_PATH];  // only the `length` units written are read
  const Vexo::Os::UINT length = Vexo::Os::GetSystemDirectoryW(system, Vexo::Os::MAX_PATH);
  if (length == 0 || length >= Vexo::Os::MAX_PATH) {
    return false;
  }
  return IsUnderFolder(path, std::u16string_view(system, length));
}

}  // namespace

bool OSUtil_IsFileRedirectedByFs(const char16_t* path, uint32_t /*flags*/) {
  if (path == nullptr) {
    return false;
  }
  const std::u16string_view plain = WithoutExtendedPrefix(path);
  {
    std::lock_guard lock(g_prefixesLock);
    for (const std::u16string& prefix : g_redirectedPrefixes) {
      if (IsUnderFolder(plain, prefix)) {
        return true;
      }
    }
  }
  return IsRedirectedBySystem(plain);
}

bool OSUtil_DisableWow32FsRedirection(void** oldValue) {
  if (oldValue == nullptr) {
    return false;
  }
  auto saved = std::make_unique<SavedRedirection>();
  saved->wasDisabled = t_redirectionDisabled;
  if (const auto disable = g_disableRedirection.Get()) {
    saved->systemSwitched = disable(&saved->systemOldValue) != 0;
  }
  t_redirectionDisabled = true;
  *oldValue = saved.get();
  t_saved.push_back(std::move(saved));
  return true;
}

bool OSUtil_RevertWow32FsRedirection(void* oldValue) {
  const auto it = std::find_if(t_saved.begin(), t_saved.end(),
                               [oldValue](const std::unique_ptr<SavedRedirection>& saved) {
                                 return oldValue != nullptr && saved.get() == oldValue;
                               });
  if (it == t_saved.end()) {
    return false;
  }
  const SavedRedirection saved = **it;
  t_saved.erase(it);
  if (saved.systemSwitched) {
    if (const auto revert = g_revertRedirection.Get()) {
      revert(saved.systemOldValue);
    }
  }
  t_redirectionDisabled = saved.wasDisabled;
  return true;
}

void KvlUtilSetRedirectedPathPrefixes(std::vector<std::u16string> prefixes) {
  for (std::u16string& prefix : prefixes) {
    while (!prefix.empty() && prefix.back() == u'\\') {
      prefix.pop_back();
    }
  }
  std::lock_guard lock(g_prefixesLock);
  g_redirectedPrefixes = std::move(prefixes);
}

bool KvlUtilIsFsRedirectionDisabled() {
  return t_redirectionDisabled;
}
