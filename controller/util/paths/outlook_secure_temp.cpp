/*
 * Reads each listed Office version's Outlook secure temp folder from the current user's registry
 * root. When a token is given it is impersonated on the calling thread, so the root opened is that
 * token's user's, and the thread reverts after every key is closed.
 */
#include "controller/util/paths/outlook_secure_temp.h"

#include <string_view>

#include "platform/os/files.h"
#include "platform/os/registry.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// The Office versions, oldest first.
constexpr std::u16string_view kOfficeVersions[] = {
    // clang-format off
    u"8.0",
    u"8.5",
    u"9.0",
    u"10.0",
    u"11.0",
    u"12.0",
    u"14.0",
    u"15.0",
    u"16.0",
    // clang-format on
};

constexpr char16_t kSecurityKeyStart[] = u"SOFTWARE\\Microsoft\\Office\\";
constexpr char16_t kSecurityKeyEnd[] = u"\\Outlook\\Security";
constexpr char16_t kSecureTempValue[] = u"OutlookSecureTempFolder";

// The text value of an open key, at most 260 characters.
bool ReadFolderValue(Os::HKEY key, std::u16string& folder) {
  char16_t buffer[Os::MAX_PATH] = {};
  Os::DWORD size = sizeof(buffer);
  Os::DWORD type = 0;
  // A value too large for 260 units fails the query, so that version is skipped, just like a value
  // that is not text.
  if (Os::RegQueryValueExW(key, kSecureTempValue, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer), &size) !=
          Os::ERROR_SUCCESS ||
      (type != Os::REG_SZ && type != Os::REG_EXPAND_SZ)) {
    return false;
  }
  // The view is bounded by the byte count returned and cut at its first NUL, so a stored
  // terminator is not kept.
  const std::u16string_view text(buffer, size / sizeof(char16_t));
  folder = std::u16string(text.substr(0, text.find(u'\0')));
  return true;
}

}  // namespace

std::vector<std::u16string> GetOutlookSecureTempFolder(Os::HANDLE token) {
  std::vector<std::u16string> folders;
  // A token that cannot be impersonated gives nothing rather than the
  // service's own folders under the user's name.
  const bool impersonating = token != nullptr;
  if (impersonating && Os::ImpersonateLoggedOnUser(token) == 0) {
    return folders;
  }
  Os::HKEY userRoot = nullptr;
  // If the root cannot be opened, the list comes back empty, but impersonation is still reverted
  // below.
  if (Os::RegOpenCurrentUser(Os::KEY_QUERY_VALUE, &userRoot) == Os::ERROR_SUCCESS) {
    for (const std::u16string_view version : kOfficeVersions) {
      std::u16string path = kSecurityKeyStart;
      path += version;
      path += kSecurityKeyEnd;
      Os::HKEY security = nullptr;
      // Versions without the key are skipped; each key that opens is closed before the next
      // version.
      if (Os::RegOpenKeyExW(userRoot, path.c_str(), 0, Os::KEY_READ, &security) != Os::ERROR_SUCCESS) {
        continue;
      }
      std::u16string folder;
      if (ReadFolderValue(security, folder)) {
        folders.push_back(std::move(folder));
      }
      Os::RegCloseKey(security);
    }
    Os::RegCloseKey(userRoot);
  }
  // Reverting only after a successful impersonation leaves a tokenless call's thread identity
  // untouched.
  if (impersonating) {
    Os::RevertToSelf();
  }
  return folders;
}

}  // namespace Vexo::Controller
