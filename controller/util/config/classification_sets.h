// Two sets of classification bytes, one of them depending on the behaviour
// object's switches.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// Flag bit that makes classification 8 depend on the behaviour switches.
inline constexpr uint32_t kClassificationSwitchFlag = 0x10;

// 1: true. 8: true, except when the flag bit 0x10 is set and both the global
// switch and the switch of behaviour 1000 are on. Anything else: false.
bool MatchesClassificationSetA(uint8_t classification, uint32_t flags);

// 0 and 5: true. 8: true only when the flag bit 0x10 is set and both switches
// are on. Anything else: false.
bool MatchesClassificationSetB(uint8_t classification, uint32_t flags);

}  // namespace Vexo::Controller
