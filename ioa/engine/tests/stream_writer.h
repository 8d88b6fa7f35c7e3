// Writes signature streams for tests and examples, so that a rule can be
// stated readably: StreamWriter().Varint(3).WString(u"cmd.exe")...
#pragma once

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

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  StreamReader Reader() const { return StreamReader(m_bytes); }

 private:
  std::vector<uint8_t> m_bytes;
};

}  // namespace Vexo::Ioa::Testing
