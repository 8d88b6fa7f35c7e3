// A typed read of one notification value: the value is taken only when the
// host answers 0 with data of a non-zero size, copied out, and released.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hostapi/notification.h"

namespace Vexo::Controller {

struct TypedValue {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

std::optional<TypedValue> ReadTypedValue(HostNotification* notification, const char16_t* name);

}  // namespace Vexo::Controller
