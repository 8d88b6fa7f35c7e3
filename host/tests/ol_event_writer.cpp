/*
 * Builds OLEvent byte blocks in memory. The constructor writes the fixed header, and each item
 * method (Text, Number32, Number64) encodes its value into bytes and hands them to Raw, which
 * writes the item header and then appends the data. Every field goes through Put, so all of them
 * come out little-endian. Bytes or Hex can read the block at any point. ProcessCreation chains the
 * item methods to build one complete process-creation record.
 */
#include "host/tests/ol_event_writer.h"

namespace Vexo::Host::Testing {

namespace {

// Added to each item number to form the type field of that item's header.
constexpr uint32_t kItemTypeBase = 0xF0000000;

}  // namespace

OLEventWriter::OLEventWriter(uint32_t operationType, uint32_t operationId, uint64_t processId, uint64_t threadId,
                             uint64_t headerValue) {
  Put(operationType, 4);
  Put(operationId, 4);
  Put(processId, 8);
  Put(threadId, 8);
  Put(headerValue, 8);
}

// Writes the low `size` bytes of value, lowest first, so 0x1234 with size 4 gives 34 12 00 00; any
// bytes above `size` are dropped.
void OLEventWriter::Put(uint64_t value, size_t size) {
  for (size_t index = 0; index < size; ++index) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * index)));
}

OLEventWriter& OLEventWriter::Raw(uint32_t item, std::span<const uint8_t> data) {
  Put(data.size(), 4);
  Put(kItemTypeBase + item, 4);
  Put(0, 4);
  m_bytes.insert(m_bytes.end(), data.begin(), data.end());
  return *this;
}

OLEventWriter& OLEventWriter::Text(uint32_t item, std::u16string_view text) {
  std::vector<uint8_t> data;
  data.reserve(2 * (text.size() + 1));
  for (char16_t unit : text) {
    // Low byte first, so u"A" becomes 41 00, and with the NUL appended the data is 41 00 00 00, a
    // length of 4.
    data.push_back(static_cast<uint8_t>(unit & 0xFF));
    data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return Raw(item, data);
}

OLEventWriter& OLEventWriter::Number32(uint32_t item, uint32_t value) {
  const uint8_t data[] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Raw(item, data);
}

OLEventWriter& OLEventWriter::Number64(uint32_t item, uint64_t value) {
  uint8_t data[8];
  for (size_t index = 0; index < 8; ++index) data[index] = static_cast<uint8_t>(value >> (8 * index));
  return Raw(item, data);
}

std::string OLEventWriter::Hex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * m_bytes.size());
  for (uint8_t byte : m_bytes) {
    // High nibble first, so byte 0x0A gives "0A".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

OLEventWriter ProcessCreation(uint64_t parentId, std::u16string_view parentImage, uint64_t childId,
                              std::u16string_view childImage, std::u16string_view commandLine) {
  OLEventWriter record(kOperationCreateProcess, kOperationIdProcessCreate, parentId);
  record.Text(kItemImagePath, parentImage)
      .Text(kItemTargetPath, childImage)
      .Number64(kItemTargetProcessId, childId)
      .Text(kItemCommandLine, commandLine);
  return record;
}

}  // namespace Vexo::Host::Testing
