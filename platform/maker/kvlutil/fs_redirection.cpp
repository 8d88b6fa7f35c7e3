#include "platform/maker/kvlutil/fs_redirection.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "platform/text/text.h"

namespace {

// The two values the disable call hands out: the addresses of these objects
// stand for "redirection was on" and "redirection was off" (writable objects,
// so that no tool folds them into one address).
char g_wasEnabledToken = 0;
char g_wasDisabledToken = 0;

thread_local bool t_redirectionDisabled = false;

std::mutex g_prefixesLock;
std::vector<std::u16string> g_redirectedPrefixes;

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

}  // namespace

bool OSUtil_IsFileRedirectedByFs(const char16_t* path, uint32_t /*flags*/) {
  if (path == nullptr) {
    return false;
  }
  const std::u16string_view plain = WithoutExtendedPrefix(path);
  std::lock_guard lock(g_prefixesLock);
  for (const std::u16string& prefix : g_redirectedPrefixes) {
    if (IsUnderFolder(plain, prefix)) {
      return true;
    }
  }
  return false;
}

bool OSUtil_DisableWow32FsRedirection(void** oldValue) {
  if (oldValue == nullptr) {
    return false;
  }
  *oldValue = t_redirectionDisabled ? &g_wasDisabledToken : &g_wasEnabledToken;
  t_redirectionDisabled = true;
  return true;
}

bool OSUtil_RevertWow32FsRedirection(void* oldValue) {
  if (oldValue == &g_wasEnabledToken) {
    t_redirectionDisabled = false;
    return true;
  }
  if (oldValue == &g_wasDisabledToken) {
    t_redirectionDisabled = true;
    return true;
  }
  return false;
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
