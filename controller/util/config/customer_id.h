// The customer id (item 0x01012001) from the store handed to the
// controller's initialisation.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

inline constexpr uint32_t kItemCustomerId = 0x01012001;

// 0x80000104 without the initialisation store; a failed read answers the
// store's code; an empty text answers 0x80000101; otherwise 0 with the text.
uint32_t ReadConfigItem01012001(std::u16string* out);

}  // namespace Vexo::Controller
