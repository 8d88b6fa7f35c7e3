// An IPv4 or IPv6 address text as its raw bytes (the network-activity
// tracking keeps addresses so).
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// Blanks anywhere in the text are ignored. IPv4 first (4 bytes, length 4),
// then IPv6 (16 bytes, length 16); any other text gives length 0. Answers 1,
// or 0 (nothing written) when the socket library cannot be started.
// `bytes` holds 16 bytes.
int32_t ParseIpAddressText(const char16_t* text, uint8_t* bytes, uint32_t* length);

}  // namespace Vexo::Controller
