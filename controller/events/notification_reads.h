// Reads of single notification values for the event fills: fixed-width
// numbers taken only when the value has exactly the asked width (a value of
// another width leaves the field as it was), and the typed text reads.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "hostapi/notification.h"

namespace Vexo::Controller {

// The fixed-size value `name` into `field` when it is there with exactly
// sizeof(field) bytes; false, with `field` unchanged, otherwise.
template <typename T>
requires std::is_trivially_copyable_v<T>
bool ReadFixedExact(HostNotification* notification, const char16_t* name, T& field) {
  T value{};
  uint32_t size = sizeof(T);
  const uint32_t status = notification->ReadFixedValue(name, &value, &size);
  if (static_cast<int32_t>(status) < 0 || size != sizeof(T)) {
    return false;
  }
  field = value;
  return true;
}

// The text value `name` when it is a non-empty text; empty otherwise.
std::u16string ReadNonEmptyText(HostNotification* notification, const char16_t* name);

}  // namespace Vexo::Controller
