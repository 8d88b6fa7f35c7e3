#include "controller/util/config/install_path.h"

#include "controller/util/config/kept_text.h"
#include "platform/os/files.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

// The first non-empty path read; none while not read yet or no path so far.
KeptText g_cachedPath;

}  // namespace

std::u16string GetInstallPath() {
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kSetupKeyPath, 0, Os::KEY_READ | Os::KEY_WOW64_32KEY, &key) !=
      Os::ERROR_SUCCESS) {
    return {};
  }
  char16_t buffer[Os::MAX_PATH] = {};
  Os::DWORD size = sizeof(buffer);
  Os::DWORD type = 0;
  const Os::LSTATUS status =
      Os::RegQueryValueExW(key, kSetupPathValue, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer), &size);
  Os::RegCloseKey(key);
  if (status != Os::ERROR_SUCCESS || (type != Os::REG_SZ && type != Os::REG_EXPAND_SZ)) {
    return {};
  }
  // The text up to its NUL, never beyond the bytes read.
  const size_t units = size / sizeof(char16_t);
  std::u16string path(buffer, units);
  if (const size_t end = path.find(u'\0'); end != std::u16string::npos) {
    path.resize(end);
  }
  return path;
}

std::u16string GetCachedInstallPath() {
  if (const std::u16string* kept = g_cachedPath.Get()) return *kept;
  // Read outside any lock of ours: while no path is known every call asks the
  // registry, and threads that ask at once do not wait for one another.
  std::u16string path = GetInstallPath();
  if (path.empty()) return path;
  return g_cachedPath.Keep(std::move(path));
}

std::u16string_view CachedInstallPathView(std::u16string& read) {
  if (const std::u16string* kept = g_cachedPath.Get()) return *kept;
  read = GetCachedInstallPath();
  return read;
}

void ResetInstallPathCacheForTesting() { g_cachedPath.Forget(); }

}  // namespace Vexo::Controller
