// A registry value as text, whatever its type.
#pragma once

#include <optional>
#include <string>

#include "platform/os/registry.h"

namespace Vexo::Controller {

// The value of an open key as text: a REG_DWORD of exactly 4 bytes becomes
// "0x%08x" (eight lower-case hexadecimal digits); any other value is read as
// UTF-16 text up to its first NUL (a value of an odd byte count fills the
// low byte of its last unit). Nothing when the value is missing, has no
// data or cannot be read.
std::optional<std::u16string> ReadRegistryValueText(Os::HKEY key, const char16_t* valueName);

}  // namespace Vexo::Controller
