/*
 * Text tests on Windows paths, built only on prefix matching and last-separator searches:
 * recycle-bin folders right after a drive's colon, system and program-files tokens after a path's
 * first unit, file extensions, and a substring search over a list. Case is ignored by upper-casing
 * with the process locale, and only '\' counts as a separator.
 */
#include "controller/util/paths/path_name_checks.h"

#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"

namespace Vexo::Controller {
namespace {

// Names of the recycle-bin folder on a drive, in the order they are tried.
constexpr std::u16string_view kRecycleBinNames[] = {
    u"RECYCLED\\",
    u"RECYCLER\\",
    u"$Recycle.Bin\\",
};

// Each variant needs its own entry: "|SYSTEM|" is not a prefix of "|SYSTEMX86|" because of its
// closing '|'.
constexpr std::u16string_view kSystemMacros[] = {
    u"|SYSTEM|",
    u"|SYSTEMX86|",
    u"|SYSTEMARM|",
    u"|SYSTEMX8664|",
};

constexpr std::u16string_view kProgramFilesMacros[] = {
    u"|PROGRAM_FILES|",
    u"|PROGRAM_FILESX86|",
    u"|PROGRAM_FILESARM|",
    u"|PROGRAM_FILESX8664|",
};

template <size_t Count>
bool AfterFirstCharacterStartsWithAny(std::u16string_view canonicalPath, const std::u16string_view (&macros)[Count]) {
  // An empty path has no first unit to skip, so it matches nothing.
  if (canonicalPath.empty()) {
    return false;
  }
  const std::u16string_view rest = canonicalPath.substr(1);
  for (std::u16string_view macro : macros) {
    if (StartsWithNoCase(rest, macro)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool HasRecycleBinSegment(std::u16string_view path, uint32_t* length) {
  const size_t colon = path.find(u':');
  // The unit right after ':' is skipped without being checked, and a path that ends at that unit
  // leaves nothing to match. For "C:\RECYCLER\x", rest is "RECYCLER\x" and *length becomes 9.
  if (colon == std::u16string_view::npos || colon + 2 > path.size()) {
    return false;
  }
  const std::u16string_view rest = path.substr(colon + 2);
  // Every name begins with 'R' or '$': most paths are told apart by their
  // first unit.
  if (rest.empty()) {
    return false;
  }
  if (const char16_t first = ProcessLocale::ToUpper(rest[0]); first != u'R' && first != u'$') {
    return false;
  }
  for (std::u16string_view name : kRecycleBinNames) {
    if (StartsWithNoCase(rest, name)) {
      if (length != nullptr) {
        *length = static_cast<uint32_t>(name.size());
      }
      return true;
    }
  }
  return false;
}

bool StartsWithSystemMacro(std::u16string_view canonicalPath) {
  return AfterFirstCharacterStartsWithAny(canonicalPath, kSystemMacros);
}

bool StartsWithProgramFilesMacro(std::u16string_view canonicalPath) {
  return AfterFirstCharacterStartsWithAny(canonicalPath, kProgramFilesMacros);
}

std::u16string GetFileExtension(std::u16string_view path) { return std::u16string(FileExtensionView(path)); }

std::u16string_view FileExtensionView(std::u16string_view path) {
  const size_t lastBackslash = path.rfind(u'\\');
  // A dot in a folder name is ignored because only the last component is searched: "C:\a.b\file"
  // gives "." and "C:\d\x.tar.gz" gives ".gz".
  const std::u16string_view name = lastBackslash == std::u16string_view::npos ? path : path.substr(lastBackslash + 1);
  const size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view(u".") : name.substr(dot);
}

std::u16string_view FileExtensionWithoutDot(std::u16string_view path) {
  const size_t lastBackslash = path.rfind(u'\\');
  const std::u16string_view name = lastBackslash == std::u16string_view::npos ? path : path.substr(lastBackslash + 1);
  const size_t dot = name.rfind(u'.');
  // This differs from FileExtensionView only when there is no dot, where it answers empty instead
  // of "."; a name ending in '.' also answers empty.
  return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
}

bool ContainsAnyNoCase(const std::vector<std::u16string>& items, std::u16string_view text) {
  // The text is upper-cased once, but each item is upper-cased on every call. An empty item
  // matches any text, and an empty list matches nothing.
  const std::u16string upperText = ProcessLocale::ToUpper(text);
  for (const std::u16string& item : items) {
    if (upperText.find(ProcessLocale::ToUpper(item)) != std::u16string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace Vexo::Controller
