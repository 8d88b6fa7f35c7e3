/*
 * Tells whether a file name is a decoy name and builds decoy file paths. Stems and extensions are
 * compared after ASCII lower-casing. UTF-16 path components are converted to UTF-8 first and then
 * go through the same name test.
 */
#include "decoy/decoy_names.h"

#include <algorithm>

#include "decoy/decoy_text.h"

namespace Vexo::Decoy {

bool IsDecoyExtension(std::string_view lowerExtension) {
  // binary_search needs kDecoyExtensions to stay sorted in byte order; an entry added out of order
  // may no longer be found.
  return std::binary_search(kDecoyExtensions.begin(), kDecoyExtensions.end(), lowerExtension);
}

bool IsExcludedExtension(std::string_view lowerExtension) {
  return std::find(kExcludedExtensions.begin(), kExcludedExtensions.end(), lowerExtension) != kExcludedExtensions.end();
}

bool IsDecoyName(std::string_view stem, std::string_view extension) {
  return IsDecoyExtension(AsciiLowerCopy(extension)) && AsciiLowerCopy(stem) == kDecoyMarker;
}

bool IsDecoyFile(std::u16string_view path) {
  const size_t slash = path.find_last_of(u"\\/");
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) {
    return false;
  }
  std::u16string_view extension = name.substr(dot + 1);
  while (extension.starts_with(u'.')) {
    extension.remove_prefix(1);
  }
  return IsDecoyName(WideToUtf8(name.substr(0, dot)), WideToUtf8(extension));
}

std::string DecoyFilePath(std::string_view directory, std::string_view extension) {
  std::string path(directory);
  if (!path.ends_with('\\')) {
    path += '\\';
  }
  path += kDecoyMarker;
  path += '.';
  path += extension;
  return path;
}

}  // namespace Vexo::Decoy
