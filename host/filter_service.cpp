/*
 * Decodes the byte messages that components write into the variable item and keeps each decoded
 * message plus the current texts of each variable. SetItem gets the bytes from the serializable,
 * Decode parses them, and then, under the mutex, the text map and the message list are updated;
 * the log entry is written after the lock is released. Messages, Texts and Clear read or reset
 * that state under the same mutex.
 */
#include "host/filter_service.h"

#include "framework/vexo_result.h"
#include "framework/vexo_serializable.h"

namespace Vexo::Host {

namespace {

// Little-endian read of four bytes: 01 02 00 00 gives 0x201 = 513; the caller must have checked
// that the four bytes exist.
uint32_t U32At(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The operation, type and size words, four bytes each.
constexpr size_t kFixedFieldsSize = 12;

}  // namespace

VexoPtr<FilterService> FilterService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<FilterService>::Adopt(new FilterService(std::move(log)));
}

std::optional<FilterService::Message> FilterService::Decode(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) return std::nullopt;
  Message message;
  size_t offset = 0;
  for (;;) {
    // A name without its zero unit inside the buffer fails decoding.
    if (offset + 2 > size) return std::nullopt;
    const auto unit = static_cast<char16_t>(bytes[offset] | bytes[offset + 1] << 8);
    offset += 2;
    if (unit == u'\0') break;
    message.variable.push_back(unit);
  }
  // Safe subtraction, because offset never exceeds size here.
  if (size - offset < kFixedFieldsSize) return std::nullopt;
  message.operation = U32At(bytes + offset);
  message.type = U32At(bytes + offset + 4);
  const uint32_t valueSize = U32At(bytes + offset + 8);
  offset += kFixedFieldsSize;
  // The declared value size must equal the remaining bytes exactly; trailing bytes fail.
  if (valueSize != size - offset) return std::nullopt;
  const uint8_t* value = bytes + offset;
  // A clear is accepted without checking its type or value.
  if (message.operation == kOperationClear) return message;
  switch (message.type) {
    case kValueNumber:
      if (valueSize != 4) return std::nullopt;
      message.numbers.push_back(U32At(value));
      break;
    case kValuePair:
      if (valueSize != 8) return std::nullopt;
      message.numbers = {U32At(value), U32At(value + 4)};
      break;
    case kValueText:
      // With valueSize 6, the units at 0 and 2 are read and bytes 4 and 5 must be zero; valueSize
      // 2 gives an empty text.
      if (valueSize < 2 || valueSize % 2 != 0) return std::nullopt;
      for (size_t i = 0; i + 2 < valueSize; i += 2) {
        message.text.push_back(static_cast<char16_t>(value[i] | value[i + 1] << 8));
      }
      if (value[valueSize - 2] != 0 || value[valueSize - 1] != 0) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return message;
}

// Only item kVariableItem, with a value that exposes IBasicVexoSerializable, is decoded.
uint32_t FilterService::SetItem(uint32_t, int32_t scope, uint32_t item, IVexoSerializable* value, uint32_t) {
  VexoPtr<IBasicVexoSerializable> basic;
  std::optional<Message> message;
  uint32_t size = 0;
  if (item == kVariableItem && value != nullptr && Succeeded(basic.QueryFrom(value)) && basic) {
    size = basic->GetSize();
    message = Decode(basic->GetData(), size);
  }
  if (!message) {
    // The size is 0 when no bytes were obtained.
    m_log->Record(HostCall{"HostFilterConfigService::SetItem", {scope, item, size}, {}, nullptr});
    return VEXO_E_INVALIDARG;
  }
  HostCall call{"HostFilterConfigService::SetItem", {message->operation, message->type}, message->variable, nullptr};
  for (uint32_t number : message->numbers) call.arguments.push_back(number);
  for (char16_t unit : message->text) call.arguments.push_back(unit);
  {
    std::lock_guard lock(m_mutex);
    // A clear drops every text of the variable; numbers and pairs are kept only in the message
    // list.
    if (message->operation == kOperationClear) {
      m_texts.erase(message->variable);
    } else if (message->type == kValueText) {
      m_texts[message->variable].push_back(message->text);
    }
    m_messages.push_back(*message);
  }
  // Logged after the lock is released, in the same order the messages were kept.
  m_log->Record(std::move(call));
  return VEXO_OK;
}

std::vector<FilterService::Message> FilterService::Messages() const {
  std::lock_guard lock(m_mutex);
  return m_messages;
}

std::vector<std::u16string> FilterService::Texts(const std::u16string& variable) const {
  std::lock_guard lock(m_mutex);
  const auto found = m_texts.find(variable);
  // An unknown or cleared variable yields an empty list.
  return found != m_texts.end() ? found->second : std::vector<std::u16string>{};
}

// Resets the kept state but not the call log.
void FilterService::Clear() {
  std::lock_guard lock(m_mutex);
  m_messages.clear();
  m_texts.clear();
}

}  // namespace Vexo::Host
