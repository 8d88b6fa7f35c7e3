#include "ioa/engine/tests/stream_writer.h"

#include "platform/text/text.h"

namespace Vexo::Ioa::Testing {

StreamWriter& StreamWriter::Varint(uint64_t value) {
  while (value >= 127) {
    m_bytes.push_back(static_cast<uint8_t>(0x80 | (value % 127)));
    value /= 127;
  }
  m_bytes.push_back(static_cast<uint8_t>(value));
  return *this;
}

StreamWriter& StreamWriter::Raw(std::initializer_list<uint8_t> bytes) {
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

StreamWriter& StreamWriter::Raw(std::span<const uint8_t> bytes) {
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

StreamWriter& StreamWriter::String(std::string_view bytes) {
  Varint(bytes.size());
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

StreamWriter& StreamWriter::WString(std::u16string_view text) {
  return String(Text::Utf16ToUtf8(text));
}

StreamWriter& StreamWriter::WStringList(std::initializer_list<std::u16string_view> texts) {
  Varint(texts.size());
  for (std::u16string_view text : texts) WString(text);
  return *this;
}

StreamWriter& StreamWriter::NumberList(std::initializer_list<uint64_t> numbers) {
  Varint(numbers.size());
  for (uint64_t number : numbers) Varint(number);
  return *this;
}

StreamWriter& StreamWriter::Append(const StreamWriter& other) {
  return Raw(std::span<const uint8_t>(other.m_bytes));
}

StreamWriter& StreamWriter::Record(uint32_t type, const StreamWriter& payload) {
  return Varint(type).Varint(payload.m_bytes.size()).Append(payload);
}

}  // namespace Vexo::Ioa::Testing
