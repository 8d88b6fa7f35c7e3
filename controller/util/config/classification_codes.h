// The controller's two classification code mappings.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// The classification source byte of a (kind, sub-kind) pair.
uint8_t MapClassificationSource(uint32_t kind, uint32_t subKind);

// The classification of a detection code; 9 for a code not in the table.
uint32_t MapClassificationCode(uint32_t code);

}  // namespace Vexo::Controller
