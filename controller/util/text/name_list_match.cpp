#include "controller/util/text/name_list_match.h"

#include <string>

#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/process_locale.h"

namespace Vexo::Controller {

bool EqualsAnyNoCase(const char16_t* text, const char16_t* const* items, int32_t count) {
  if (text == nullptr || items == nullptr || count < 1) {
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (items[i] != nullptr && ProcessLocale::CompareNoCase(text, items[i]) == 0) {
      return true;
    }
  }
  return false;
}

bool HasExtensionInList(const char16_t* path, const char16_t* const* extensions, int32_t count) {
  if (path == nullptr) {
    return false;
  }
  // GetFileExtension answers the dot and what follows it ("." alone without
  // an extension); the list holds extensions without their dot.
  const std::u16string extension = GetFileExtension(path);
  return EqualsAnyNoCase(extension.c_str() + 1, extensions, count);
}

}  // namespace Vexo::Controller
