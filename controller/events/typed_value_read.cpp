/*
 * Copies one named value out of a host notification into an owned typed value, and gives the
 * host's field back through FreeValue whenever GetValue answered 0.
 */
#include "controller/events/typed_value_read.h"

namespace Vexo::Controller {

std::optional<TypedValue> ReadTypedValue(HostNotification* notification, const char16_t* name) {
  HostValueField value{kHostValueUnset, 0, nullptr};
  if (notification == nullptr || notification->GetValue(name, &value) != 0) return std::nullopt;
  std::optional<TypedValue> result;
  // Null data or a zero size yields nullopt, but the field is still freed below.
  if (value.data != nullptr && value.size != 0) {
    // A text's size counts UTF-16 units; every other size counts bytes.
    const size_t bytes = value.type == kHostValueText ? static_cast<size_t>(value.size) * 2 : value.size;
    const auto* data = static_cast<const uint8_t*>(value.data);
    result = TypedValue{value.type, std::vector<uint8_t>(data, data + bytes)};
  }
  notification->FreeValue(&value);
  return result;
}

}  // namespace Vexo::Controller
