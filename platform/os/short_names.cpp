// Long and short (8.3) names of the simulated machine's files (files.h).
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/machine_state.h"
#include "platform/os/paths.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Detail::EqualsNoCase;
using Detail::FailWith;

constexpr std::u16string_view kInvalidShortCharacters = u"+,;=[]";
constexpr size_t kShortBaseLength = 6;

bool IsShortCharacter(char16_t unit) {
  return unit > u' ' && unit < 0x7F && kInvalidShortCharacters.find(unit) == std::u16string_view::npos &&
         unit != u'.' && unit != u'"' && unit != u'*' && unit != u'?' && unit != u'/' && unit != u'\\' &&
         unit != u':' && unit != u'<' && unit != u'>' && unit != u'|';
}

// A name of at most 8 characters, optionally a dot and at most 3 more, all
// of them allowed in a short name.
bool IsValidShortName(std::u16string_view name) {
  const size_t dot = name.find(u'.');
  const std::u16string_view base = name.substr(0, dot);
  const std::u16string_view extension = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3 ||
      (dot != std::u16string_view::npos && (extension.empty() || extension.find(u'.') != std::u16string_view::npos))) {
    return false;
  }
  for (char16_t unit : base) {
    if (!IsShortCharacter(unit)) return false;
  }
  for (char16_t unit : extension) {
    if (!IsShortCharacter(unit)) return false;
  }
  return true;
}

// The upper-cased short-name characters of a text: blanks and dots dropped,
// the characters a short name cannot hold turned into '_'.
std::u16string ShortCharacters(std::u16string_view text, size_t most) {
  std::u16string result;
  for (char16_t unit : text) {
    if (result.size() == most) break;
    if (unit == u' ' || unit == u'.') continue;
    const char16_t upper = Vexo::Text::ToUpper(unit);
    result += upper < 0x80 && IsShortCharacter(upper) ? upper : u'_';
  }
  return result;
}

// The start ("PROGRA") and extension ("TXT") a generated short name uses.
std::pair<std::u16string, std::u16string> ShortNameParts(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  const bool hasExtension = dot != std::u16string_view::npos && dot != 0;
  return {ShortCharacters(hasExtension ? name.substr(0, dot) : name, kShortBaseLength),
          hasExtension ? ShortCharacters(name.substr(dot + 1), 3) : std::u16string()};
}

// The short name of entry `index` of a directory listing.
std::u16string ShortNameOf(const std::vector<std::u16string>& entries, size_t index) {
  const std::u16string& name = entries[index];
  if (IsValidShortName(name)) {
    return Vexo::Text::ToUpper(name);
  }
  const auto parts = ShortNameParts(name);
  size_t number = 1;
  for (size_t other = 0; other < index; ++other) {
    const std::u16string& earlier = entries[other];
    if (!IsValidShortName(earlier) && ShortNameParts(earlier) == parts) {
      ++number;
    }
  }
  std::u16string shortName = parts.first + u"~";
  for (char digit : std::to_string(number)) {
    shortName += static_cast<char16_t>(digit);
  }
  if (!parts.second.empty()) {
    shortName += u"." + parts.second;
  }
  return shortName;
}

// The names in a folder, in case-insensitive order (only the names: this
// runs once per component of every lookup).
std::vector<std::u16string> ListNames(const std::filesystem::path& hostPath) {
  std::vector<std::pair<std::u16string, std::u16string>> keyed;  // upper-cased, as it is
  std::error_code error;
  for (std::filesystem::directory_iterator it(hostPath, error), end; !error && it != end; it.increment(error)) {
    std::u16string name = Detail::WindowsName(it->path().filename());
    keyed.emplace_back(Vexo::Text::ToUpper(name), std::move(name));
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::u16string> names;
  names.reserve(keyed.size());
  for (auto& [upper, name] : keyed) {
    names.push_back(std::move(name));
  }
  return names;
}

// Where the root of a path ends: after "C:", "\\?\C:", "\\server\share" or
// "\\?\UNC\server\share". nullopt for any other form.
std::optional<size_t> RootLength(std::u16string_view path) {
  size_t start = 0;
  bool unc = false;
  if (path.starts_with(u"\\\\?\\UNC\\")) {
    start = 8;
    unc = true;
  } else if (path.starts_with(u"\\\\?\\")) {
    start = 4;
  } else if (path.starts_with(u"\\\\")) {
    start = 2;
    unc = true;
  }
  if (!unc) {
    if (path.size() >= start + 2 && path[start + 1] == u':') return start + 2;
    return std::nullopt;
  }
  const size_t server = path.find(u'\\', start);
  if (server == std::u16string_view::npos || server == start) return std::nullopt;
  const size_t share = path.find(u'\\', server + 1);
  if (share == server + 1) return std::nullopt;
  return share == std::u16string_view::npos ? path.size() : share;
}

DWORD ConvertPath(LPCWSTR source, LPWSTR destination, DWORD bufferLength, bool toLong) {
  if (source == nullptr) {
    return FailWith<DWORD>(ERROR_INVALID_PARAMETER, 0);
  }
  const std::u16string_view path(source);
  const std::optional<size_t> rootLength = RootLength(path);
  if (!rootLength) {
    return FailWith<DWORD>(ERROR_INVALID_NAME, 0);
  }
  std::u16string result(path.substr(0, *rootLength));
  std::u16string walked = result;  // the same path with long names, to look into
  Detail::MachineLock machine;
  {
    const Detail::ResolvedPath root = Detail::ResolvePath(*machine, walked + u"\\", Detail::PathSyntax::Win32);
    if (root.status != Detail::PathStatus::Directory) {
      return FailWith<DWORD>(ERROR_PATH_NOT_FOUND, 0);
    }
  }
  size_t at = *rootLength;
  bool root = true;
  while (at < path.size()) {
    const size_t next = path.find(u'\\', at + 1);
    const std::u16string_view component =
        path.substr(at + 1, (next == std::u16string_view::npos ? path.size() : next) - at - 1);
    at = next == std::u16string_view::npos ? path.size() : next;
    if (component.empty() || component == u"." || component == u"..") {
      result += u"\\";
      result += component;
      walked += u"\\";
      walked += component;
      continue;
    }
    if (toLong && component.find(u'~') == std::u16string_view::npos) {
      // Not a short name: the entry as it exists gives its own spelling.
      const Detail::ResolvedPath entry =
          Detail::ResolvePath(*machine, walked + u"\\" + std::u16string(component), Detail::PathSyntax::Win32);
      if (entry.status != Detail::PathStatus::File && entry.status != Detail::PathStatus::Directory) {
        return FailWith<DWORD>(ERROR_FILE_NOT_FOUND, 0);
      }
      const std::u16string name = entry.Name();
      result += u"\\" + name;
      walked += u"\\" + name;
      root = false;
      continue;
    }
    const Detail::ResolvedPath directory =
        Detail::ResolvePath(*machine, root ? walked + u"\\" : walked, Detail::PathSyntax::Win32);
    if (directory.status != Detail::PathStatus::Directory) {
      return FailWith<DWORD>(ERROR_FILE_NOT_FOUND, 0);
    }
    const std::vector<std::u16string> entries = ListNames(directory.host);
    std::optional<std::u16string> found;
    std::u16string longName;
    // A long name is looked for first; short names are made only when none
    // matches, since making one looks at the names before it.
    for (size_t index = 0; index < entries.size() && !found; ++index) {
      const std::u16string& name = entries[index];
      if (EqualsNoCase(name, component)) {
        found = toLong ? name : ShortNameOf(entries, index);
        longName = name;
      }
    }
    for (size_t index = 0; index < entries.size() && !found; ++index) {
      const std::u16string& name = entries[index];
      const std::u16string shortName = ShortNameOf(entries, index);
      if (EqualsNoCase(shortName, component)) {
        found = toLong ? name : shortName;
        longName = name;
      }
    }
    if (!found) {
      return FailWith<DWORD>(ERROR_FILE_NOT_FOUND, 0);
    }
    result += u"\\" + *found;
    walked += u"\\" + longName;
    root = false;
  }
  if (destination == nullptr || !Detail::CopyText(result, destination, bufferLength)) {
    return static_cast<DWORD>(result.size() + 1);
  }
  Detail::SetThreadLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(result.size());
}

}  // namespace

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  return ConvertPath(shortPath, longPath, bufferLength, true);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
  return ConvertPath(longPath, shortPath, bufferLength, false);
}

}  // namespace Vexo::Os
