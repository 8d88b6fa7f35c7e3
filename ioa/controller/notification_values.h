// Reading the named values of a host notification into event fields, the
// way every event class does it:
// - a 4-byte (8-byte) read takes the value only when the host answers it in
//   exactly that width, else 0;
// - a direct read writes the field only then, so that it keeps its earlier
//   value otherwise;
// - a text value is a type-1 value, read up to its first NUL and never past
//   the size the host gave; any other type is given back and ignored.
// Every value obtained with GetValue is given back to the notification.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "hostapi/notification.h"

namespace Vexo::IoaController {

template <class T>
std::optional<T> ReadFixed(HostNotification* notification, const char16_t* name) {
  T value{};
  uint32_t size = sizeof(T);
  const uint32_t status = notification->ReadFixedValue(name, &value, &size);
  if (static_cast<int32_t>(status) < 0 || size != sizeof(T)) return std::nullopt;
  return value;
}

inline uint32_t Read4(HostNotification* notification, const char16_t* name) {
  return ReadFixed<uint32_t>(notification, name).value_or(0);
}
inline uint64_t Read8(HostNotification* notification, const char16_t* name) {
  return ReadFixed<uint64_t>(notification, name).value_or(0);
}

// Direct reads: the field keeps its value when the read fails.
inline bool ReadDirect(HostNotification* notification, const char16_t* name, uint32_t& field) {
  if (auto value = ReadFixed<uint32_t>(notification, name)) {
    field = *value;
    return true;
  }
  return false;
}
inline bool ReadDirect(HostNotification* notification, const char16_t* name, uint64_t& field) {
  if (auto value = ReadFixed<uint64_t>(notification, name)) {
    field = *value;
    return true;
  }
  return false;
}
inline bool ReadDirect(HostNotification* notification, const char16_t* name, uint16_t& field) {
  if (auto value = ReadFixed<uint16_t>(notification, name)) {
    field = *value;
    return true;
  }
  return false;
}
// One byte.
inline bool ReadDirect(HostNotification* notification, const char16_t* name, bool& field) {
  if (auto value = ReadFixed<uint8_t>(notification, name)) {
    field = *value != 0;
    return true;
  }
  return false;
}

// A typed value for a scope, given back to the notification at its end.
class HeldValue {
 public:
  HeldValue(HostNotification* notification, const char16_t* name);
  ~HeldValue();
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;

  bool Held() const { return m_held; }
  uint32_t Type() const { return m_field.type; }
  // The host's size word (bytes; UTF-16 units for a text).
  uint32_t Size() const { return m_held ? m_field.size : 0; }
  // The value's bytes (size bytes; for a text, size units of two bytes).
  std::span<const uint8_t> Bytes() const;
  // A type-1 value as text; none for any other type.
  std::optional<std::u16string> Text() const;

 private:
  HostNotification* m_notification;
  HostValueField m_field{kHostValueUnset, 0, nullptr};
  bool m_held = false;
};

// The text value `name`; none when it is missing or not a text.
std::optional<std::u16string> ReadTextValue(HostNotification* notification, const char16_t* name);
// The same into a field, which keeps its value when there is no text.
inline void ReadText(HostNotification* notification, const char16_t* name, std::u16string& field) {
  if (auto text = ReadTextValue(notification, name)) field = std::move(*text);
}

// UTF-16 units from bytes, up to the first NUL or the end of the bytes (an
// odd last byte is not part of a unit).
std::u16string TextOfBytes(std::span<const uint8_t> bytes);

}  // namespace Vexo::IoaController
