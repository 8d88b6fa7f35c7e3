/*
 * Answers path questions for the decoy notification handling: the key form of a path in the decoy
 * directory set, a Desktop folder directly under the profiles folder, and whether a profile folder
 * is temporary. IsTemporaryProfile walks the ProfileList subkeys and hands each to
 * CheckProfileEntry, which expands the stored ProfileImagePath and compares it case-insensitively
 * with the wanted folder; the first temporary match ends the walk.
 */
#include "decoy/decoy_path_tests.h"

#include <cstring>
#include <vector>

#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "decoy/system_texts.h"
#include "platform/os/registry.h"

namespace Vexo::Decoy {
namespace {

constexpr char16_t kProfileListKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr Os::DWORD kTemporaryProfileState = 0x800;
constexpr size_t kSubkeyNameCapacity = 256;
constexpr size_t kProfilePathBytes = 65536;

std::u16string ParentOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? std::u16string_view() : path.substr(0, slash));
}

std::u16string LastComponent(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

struct ProfileMatch {
  bool matched = false;
  bool temporary = false;
};

// One ProfileList subkey against the lower-cased folder.
ProfileMatch CheckProfileEntry(Os::HKEY list, const char16_t* name, const std::u16string& folder) {
  ProfileMatch match;
  Os::HKEY entry = nullptr;
  if (Os::RegOpenKeyExW(list, name, 0, Os::KEY_READ, &entry) != 0) {
    return match;
  }
  // The buffer is zero-filled and the size passed is one UTF-16 unit short of it, so the value
  // read is always followed by a NUL unit.
  std::vector<Os::BYTE> buffer(kProfilePathBytes, 0);
  Os::DWORD size = static_cast<Os::DWORD>(buffer.size() - sizeof(char16_t));
  Os::DWORD type = Os::REG_EXPAND_SZ;
  if (Os::RegQueryValueExW(entry, u"ProfileImagePath", nullptr, &type, buffer.data(), &size) == 0) {
    // size is in bytes and counts the stored terminator: a 13-character path comes back as 28
    // bytes, 14 units, and the find below trims it to 13.
    std::u16string stored(size / sizeof(char16_t), u'\0');
    std::memcpy(stored.data(), buffer.data(), stored.size() * sizeof(char16_t));
    stored = stored.substr(0, stored.find(u'\0'));
    const std::u16string expanded = ExpandEnvironmentText(stored);
    DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgTemporaryProfileEntry, "profile {}: {}",
                         std::u16string_view(name), expanded);
    if (!expanded.empty() && ToLowerWide(expanded) == folder) {
      match.matched = true;
      Os::DWORD state = 0;
      Os::DWORD stateSize = sizeof(state);
      Os::DWORD stateType = Os::REG_DWORD;
      if (Os::RegQueryValueExW(entry, u"State", nullptr, &stateType, reinterpret_cast<Os::BYTE*>(&state), &stateSize) ==
              0 &&
          stateSize == sizeof(state)) {
        DecoyTrace().Message(kTraceFiles, Os::kTraceLevelError, kMsgTemporaryProfileEntry, "profile state {}",
                             Os::Hex(state));
        match.temporary = (state & kTemporaryProfileState) != 0;
      } else {
        const std::u16string last = ToLowerWide(LastComponent(expanded));
        match.temporary = last == u"temp" || last.starts_with(u"temp.");
      }
    }
  }
  Os::RegCloseKey(entry);
  return match;
}

}  // namespace

std::string DecoyDirectoryKey(std::u16string_view path) {
  // Example: "\\?\C:\Data\Decoy" becomes "c:\data\decoy\"; a path already ending in '\' gets no
  // second one.
  std::string key = AsciiLowerCopy(StripLongPathPrefix(WideToUtf8(path)));
  if (!key.ends_with('\\')) {
    key += '\\';
  }
  return key;
}

bool IsDecoyDirectory(std::u16string_view path, const DecoyDirectorySet& set) {
  return !path.empty() && set.contains(DecoyDirectoryKey(path));
}

bool IsUserDesktopDirectory(std::u16string_view path) {
  const std::u16string lowered = ToLowerWide(StripLongPathPrefix(path));
  const std::u16string profiles = ToLowerWide(WidenUtf8(GetProfilesDirectoryUtf8()));
  if (profiles.empty() || !lowered.starts_with(profiles) || !lowered.ends_with(u"\\desktop")) {
    return false;
  }
  return ParentOf(ParentOf(lowered)) == profiles;
}

bool IsTemporaryProfile(std::u16string_view folder) {
  Os::HKEY list = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kProfileListKey, 0, Os::KEY_READ, &list) != 0) {
    return false;
  }
  const std::u16string wanted = ToLowerWide(folder);
  bool matched = false;
  bool temporary = false;
  for (Os::DWORD index = 0;; ++index) {
    char16_t name[kSubkeyNameCapacity] = {};
    if (Os::RegEnumKeyW(list, index, name, kSubkeyNameCapacity) != 0) {
      break;
    }
    const ProfileMatch match = CheckProfileEntry(list, name, wanted);
    // A non-temporary match is remembered but does not stop the walk, since another entry may name
    // the same folder as temporary.
    matched = matched || match.matched;
    if (match.temporary) {
      temporary = true;
      break;
    }
  }
  Os::RegCloseKey(list);
  // A folder no entry names counts as temporary; only folders matched solely by non-temporary
  // entries give false.
  const bool result = temporary || !matched;
  DecoyTrace().Message(kTraceFiles, Os::kTraceLevelInformation, kMsgTemporaryProfileResult, "temporary profile {}: {}",
                       folder, result ? "true" : "false");
  return result;
}

}  // namespace Vexo::Decoy
