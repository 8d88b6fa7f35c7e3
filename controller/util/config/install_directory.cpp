#include "controller/util/config/install_directory.h"

#include <iterator>
#include <string>
#include <string_view>

#include "controller/util/config/install_path.h"
#include "controller/util/config/kept_text.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/time/version_flag_cache.h"
#include "managers/config_manager.h"

namespace Vexo::Controller {
namespace {

// The helper programs of each agent generation.
constexpr const char16_t* kHelpersFrom0320[] = {u"helper_64.exe", u"helper_32.exe", u"KVXInjDump64.exe"};
constexpr const char16_t* kHelpersBefore0320[] = {u"KVXAEInj64.dll", u"KVXAEInj32.dll", u"KVXAEDump64.dll"};

KeptText g_prefix;  // none until the install path is known

// "\\?\" and the install path, built once the install path is known (read
// without a lock from then on); empty while it is not.
std::u16string_view InstallPrefix() {
  if (const std::u16string* kept = g_prefix.Get()) return *kept;
  const std::u16string installPath = GetCachedInstallPath();
  if (installPath.empty()) return {};
  return g_prefix.Keep(u"\\\\?\\" + installPath);
}

}  // namespace

bool IsInInstallDirectory(const char16_t* path, const char16_t* const* names, size_t count) {
  if (path == nullptr || names == nullptr || count == 0) {
    return false;
  }
  // Without an install path the prefix would be "\\?\" alone and any file in
  // any root would pass for one of the agent's own.
  const std::u16string_view prefix = InstallPrefix();
  const std::u16string_view text(path);
  if (prefix.empty() || !text.starts_with(prefix)) {
    return false;
  }
  const std::u16string_view rest = text.substr(prefix.size());
  for (size_t i = 0; i < count; ++i) {
    if (names[i] != nullptr && ProcessLocale::CompareNoCase(rest, names[i]) == 0) {
      return true;
    }
  }
  return false;
}

bool IsOwnHelperModule(const char16_t* path) {
  // The store is only read when the flag is not decided yet.
  CConfigMgrPLG* manager = ConfigManagerInstance();
  const bool newGeneration = VersionFlagCache::Get(manager != nullptr ? manager->Store() : nullptr);
  return newGeneration ? IsInInstallDirectory(path, kHelpersFrom0320, std::size(kHelpersFrom0320))
                       : IsInInstallDirectory(path, kHelpersBefore0320, std::size(kHelpersBefore0320));
}

void ResetInstallDirectoryPrefixForTesting() { g_prefix.Forget(); }

}  // namespace Vexo::Controller
