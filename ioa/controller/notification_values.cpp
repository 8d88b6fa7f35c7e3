/*
 * Holds one named host value for a scope and reads type-1 values as UTF-16 text. The value is
 * given back in the destructor only when GetValue succeeded.
 */
#include "ioa/controller/notification_values.h"

namespace Vexo::IoaController {

HeldValue::HeldValue(HostNotification* notification, const char16_t* name) : m_notification(notification) {
  // A status that is negative as a signed 32-bit number is a failure, and nothing is held to free.
  m_held = notification != nullptr && static_cast<int32_t>(notification->GetValue(name, &m_field)) >= 0;
}

HeldValue::~HeldValue() {
  if (m_held) m_notification->FreeValue(&m_field);
}

std::span<const uint8_t> HeldValue::Bytes() const {
  if (!m_held || m_field.data == nullptr) return {};
  // A text's size word counts UTF-16 units, so 5 units span 10 bytes.
  const size_t size = m_field.type == kHostValueText ? size_t{m_field.size} * 2 : m_field.size;
  return {static_cast<const uint8_t*>(m_field.data), size};
}

std::optional<std::u16string> HeldValue::Text() const {
  if (!m_held || m_field.type != kHostValueText) return std::nullopt;
  return TextOfBytes(Bytes());
}

std::optional<std::u16string> ReadTextValue(HostNotification* notification, const char16_t* name) {
  return HeldValue(notification, name).Text();
}

std::u16string TextOfBytes(std::span<const uint8_t> bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Each unit is little-endian: bytes 0x41, 0x00 give u'A'.
    const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace Vexo::IoaController
