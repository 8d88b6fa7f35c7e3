// The agent version test: whether the configured agent version text is at or
// above a given version text.
#pragma once

#include <cstdint>

class IConfigurable;

namespace Vexo::Controller {

// The agent version item (a text such as "03.20.00.0000").
inline constexpr uint32_t kAgentVersionItem = 0x01012019;

// Reads the item as a text at scope 0 and answers whether it is at or above
// `version` in plain UTF-16 unit order (the first differing unit decides; a
// proper prefix is below). False for a null object or version, or an
// unreadable or empty item.
bool IsAgentVersionAtLeast(const char16_t* version, IConfigurable* configuration, uint32_t item);

}  // namespace Vexo::Controller
