// What the behaviour object's files share: the configuration items that the
// base and a generation, or both generations, read, and the conversion of a
// wide configuration document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {

inline constexpr uint32_t kItemHookSwitchMirror = 0x01014002;
inline constexpr uint32_t kItemMitre = 0x01016002;

// A wide configuration document as UTF-8; false when it does not convert.
inline bool ToUtf8Document(std::u16string_view document, std::string* out) {
  *out = Utf16ToUtf8(document);
  return !out->empty() || document.empty();
}

}  // namespace Vexo::Controller
