// Writes signature streams for tests and examples, so that a rule can be
// stated readably: StreamWriter().Varint(3).WString(u"cmd.exe")...
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ioa/engine/stream_reader.h"

namespace Vexo::Ioa::Testing {

class StreamWriter {
 public:
  // A varint of base 127 (the low 32 bits of one are a u32).
  StreamWriter& Varint(uint64_t value);
  // Bytes as they are.
  StreamWriter& Raw(std::initializer_list<uint8_t> bytes);
  StreamWriter& Raw(std::span<const uint8_t> bytes);
  // A string: byte count and bytes.
  StreamWriter& String(std::string_view bytes);
  // A wide string: its UTF-8 bytes as a string.
  StreamWriter& WString(std::u16string_view text);
  StreamWriter& WStringList(std::initializer_list<std::u16string_view> texts);
  // A list of varints (int, u16, u32 and u64 lists).
  StreamWriter& NumberList(std::initializer_list<uint64_t> numbers);
  // Another writer's bytes.
  StreamWriter& Append(const StreamWriter& other);
  // A record {type, payload length, payload}.
  StreamWriter& Record(uint32_t type, const StreamWriter& payload);

  // Value references: a row without a side selector, and one with.
  StreamWriter& Field(uint32_t id) { return Varint(id); }
  StreamWriter& SideField(uint32_t id, uint32_t side) { return Varint(id).Varint(side); }

  // Records of a signature stream.
  StreamWriter& ConditionRecord(uint32_t id, const StreamWriter& value, uint32_t operatorWord, uint32_t parameterKind,
                                const StreamWriter& parameter);
  StreamWriter& RuleRecord(std::string_view conditionText, const StreamWriter& action);
  StreamWriter& NamedListRecord(uint32_t id, std::initializer_list<std::u16string_view> texts);
  StreamWriter& VersionRecord(uint32_t version, uint32_t flag = 1, uint32_t unused = 0);
  // Record 10 (flag 0) or 11 (flag 1).
  StreamWriter& RuleTypeRecord(uint32_t flag);
  StreamWriter& IndexRecord(uint32_t indexValue);
  StreamWriter& EndRecord();

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  size_t Size() const { return m_bytes.size(); }
  StreamReader Reader() const { return StreamReader(m_bytes); }

 private:
  std::vector<uint8_t> m_bytes;
};

// Action payloads (the bytes after a rule's condition text).
using TestRuleId = std::array<uint8_t, 16>;
// A rule id whose first byte is `number`, the others 0xA0 + their index.
TestRuleId MakeRuleId(uint8_t number);
StreamWriter WriteReportAction(const TestRuleId& id, std::initializer_list<StreamWriter> outputs = {});
StreamWriter WriteTextAction(std::u16string_view text);
StreamWriter WriteTextsAction(std::initializer_list<std::u16string_view> texts);
StreamWriter WriteTagAction(uint32_t selector, uint32_t tagId, uint32_t lifetimeSeconds);
StreamWriter WriteFlagsAction(uint32_t selector, uint32_t bits);
StreamWriter WriteTraceAction(std::u16string_view format, const StreamWriter& value);
StreamWriter WriteBreakpointAction();
StreamWriter WriteCountedTagAction(uint32_t selector, uint32_t id, uint32_t weight, uint32_t lifetimeSeconds);
StreamWriter WriteClearCountedTagAction(uint32_t selector, uint32_t id);

}  // namespace Vexo::Ioa::Testing
