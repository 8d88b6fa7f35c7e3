/*
 * Binds the system's protected-file test by name from a library the process already has, and keeps
 * the address in an atomic once found so later calls skip the lookup. A test can clear it to see
 * the lookup run again.
 */
#include "controller/core/analysis/protected_file_check.h"

#include <atomic>

#include "platform/maker/kvlutil/file_protection.h"
#include "platform/os/modules.h"

namespace Vexo::Controller {
namespace {

// Two threads that find it at once store the same address.
std::atomic<OSUtilIsFileProtectedFunction> g_isFileProtected{nullptr};

OSUtilIsFileProtectedFunction ProtectedFileFunction() {
  OSUtilIsFileProtectedFunction function = g_isFileProtected.load(std::memory_order_acquire);
  if (function != nullptr) return function;
  // GetModuleHandleA only finds a module that is already loaded and never loads one, so this check
  // changes nothing in the process.
  Os::HMODULE library = Os::GetModuleHandleA("kvlutil.dll");
  if (library == nullptr) return nullptr;
  function = reinterpret_cast<OSUtilIsFileProtectedFunction>(Os::GetProcAddress(library, "OSUtil_IsFileProtectedW"));
  if (function != nullptr) g_isFileProtected.store(function, std::memory_order_release);
  return function;
}

}  // namespace

bool IsSystemProtectedFile(const std::u16string& path, bool& available) {
  const OSUtilIsFileProtectedFunction function = ProtectedFileFunction();
  available = function != nullptr;
  return available && function(path.c_str());
}

void ResetProtectedFileCheckForTesting() { g_isFileProtected.store(nullptr, std::memory_order_release); }

}  // namespace Vexo::Controller
