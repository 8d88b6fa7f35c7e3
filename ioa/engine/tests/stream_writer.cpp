/*
 * Builds byte streams in the engine's encoding for tests. Each method appends to one growing byte
 * vector and returns the writer, so calls chain in stream order. Base-127 varints, raw bytes and
 * count-prefixed strings are the pieces every record and action helper is built from. A record's
 * payload is built in a separate writer so that its length can be written ahead of it. The free
 * action helpers each return a fresh writer that starts with a varint action code, ready to be
 * passed to RuleRecord.
 */
#include "ioa/engine/tests/stream_writer.h"

#include "platform/text/text.h"

namespace Vexo::Ioa::Testing {

StreamWriter& StreamWriter::Varint(uint64_t value) {
  // Digits go out least significant first, each below 127, and 0x80 marks that more follow. For
  // example, 300 gives 46 | 0x80 = 0xAE, then 2 = 0x02, and exactly 127 gives 0x80 0x01.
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
  // The count is of bytes, not of characters.
  Varint(bytes.size());
  m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  return *this;
}

// The count written is the length of the converted bytes, not the number of UTF-16 units.
StreamWriter& StreamWriter::WString(std::u16string_view text) { return String(Text::Utf16ToUtf8(text)); }

StreamWriter& StreamWriter::WStringList(std::initializer_list<std::u16string_view> texts) {
  // The list count is of strings; each string then carries its own byte count.
  Varint(texts.size());
  for (std::u16string_view text : texts) WString(text);
  return *this;
}

StreamWriter& StreamWriter::NumberList(std::initializer_list<uint64_t> numbers) {
  Varint(numbers.size());
  for (uint64_t number : numbers) Varint(number);
  return *this;
}

StreamWriter& StreamWriter::Append(const StreamWriter& other) { return Raw(std::span<const uint8_t>(other.m_bytes)); }

StreamWriter& StreamWriter::Record(uint32_t type, const StreamWriter& payload) {
  // The length is the payload's byte size, written as a varint between the type and the payload.
  return Varint(type).Varint(payload.m_bytes.size()).Append(payload);
}

StreamWriter& StreamWriter::ConditionRecord(uint32_t id, const StreamWriter& value, uint32_t operatorWord,
                                            uint32_t parameterKind, const StreamWriter& parameter) {
  // A type-0 payload holds the id, the value reference bytes as given, the operator, the parameter
  // kind, then the parameter bytes as given.
  return Record(0,
                StreamWriter().Varint(id).Append(value).Varint(operatorWord).Varint(parameterKind).Append(parameter));
}

StreamWriter& StreamWriter::RuleRecord(std::string_view conditionText, const StreamWriter& action) {
  // A type-1 payload holds the condition text as a counted string, followed by the action bytes
  // with no length of their own.
  return Record(1, StreamWriter().String(conditionText).Append(action));
}

StreamWriter& StreamWriter::NamedListRecord(uint32_t id, std::initializer_list<std::u16string_view> texts) {
  return Record(2, StreamWriter().Varint(id).WStringList(texts));
}

StreamWriter& StreamWriter::VersionRecord(uint32_t version, uint32_t flag, uint32_t unused) {
  return Record(3, StreamWriter().Varint(version).Varint(flag).Varint(unused));
}

// Any non-zero flag gives type 11.
StreamWriter& StreamWriter::RuleTypeRecord(uint32_t flag) { return Record(flag == 0 ? 10 : 11, StreamWriter()); }

StreamWriter& StreamWriter::IndexRecord(uint32_t indexValue) { return Record(20, StreamWriter().Varint(indexValue)); }

// Type 254 encodes as 0x80 0x02, followed by a length byte of 0x00.
StreamWriter& StreamWriter::EndRecord() { return Record(254, StreamWriter()); }

TestRuleId MakeRuleId(uint8_t number) {
  TestRuleId id{};
  // MakeRuleId(1) gives 01 A1 A2 through AF, so only the first byte tells these ids apart.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  id[0] = number;
  return id;
}

StreamWriter WriteReportAction(const TestRuleId& id, std::initializer_list<StreamWriter> outputs) {
  StreamWriter action;
  // The action code is 1, then the 16 id bytes with no count, then the number of outputs; the
  // outputs follow back to back with no lengths.
  action.Varint(1).Raw(std::span<const uint8_t>(id)).Varint(outputs.size());
  for (const StreamWriter& output : outputs) action.Append(output);
  return action;
}

StreamWriter WriteTextAction(std::u16string_view text) { return StreamWriter().Varint(0).WString(text); }

StreamWriter WriteTextsAction(std::initializer_list<std::u16string_view> texts) {
  return StreamWriter().Varint(4).WStringList(texts);
}

StreamWriter WriteTagAction(uint32_t selector, uint32_t tagId, uint32_t lifetimeSeconds) {
  return StreamWriter().Varint(2).Varint(selector).Varint(tagId).Varint(lifetimeSeconds);
}

StreamWriter WriteFlagsAction(uint32_t selector, uint32_t bits) {
  return StreamWriter().Varint(3).Varint(selector).Varint(bits);
}

StreamWriter WriteTraceAction(std::u16string_view format, const StreamWriter& value) {
  // The value reference bytes follow the format string with no length.
  return StreamWriter().Varint(8).WString(format).Append(value);
}

StreamWriter WriteBreakpointAction() { return StreamWriter().Varint(9); }

StreamWriter WriteCountedTagAction(uint32_t selector, uint32_t id, uint32_t weight, uint32_t lifetimeSeconds) {
  return StreamWriter().Varint(10).Varint(selector).Varint(id).Varint(weight).Varint(lifetimeSeconds);
}

StreamWriter WriteClearCountedTagAction(uint32_t selector, uint32_t id) {
  return StreamWriter().Varint(11).Varint(selector).Varint(id);
}

}  // namespace Vexo::Ioa::Testing
