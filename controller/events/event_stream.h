// The binary stream of an event: little-endian numbers without padding, and
// texts as a u32 count of UTF-16 units followed by the units (no NUL). The
// operation records embed it in their own records.
//
// The reader knows the end of its bytes: a read that would pass it fails,
// leaves its output untouched and puts the stream in a failed state in which
// every later read fails too, so that a reader stops at the first malformed
// field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

class EventWriteStream {
 public:
  void PutU8(uint8_t value) { m_bytes.push_back(value); }
  void PutU16(uint16_t value) { Put(value, 2); }
  void PutU32(uint32_t value) { Put(value, 4); }
  void PutI32(int32_t value) { Put(static_cast<uint32_t>(value), 4); }
  void PutU64(uint64_t value) { Put(value, 8); }
  // [u32 count][count UTF-16 units].
  void PutText(std::u16string_view text);

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  void Put(uint64_t value, size_t size);

  std::vector<uint8_t> m_bytes;
};

class EventReadStream {
 public:
  explicit EventReadStream(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

  bool GetU8(uint8_t& value);
  bool GetU16(uint16_t& value);
  bool GetU32(uint32_t& value);
  bool GetI32(int32_t& value);
  bool GetU64(uint64_t& value);
  // `count` raw units; fails without reading when fewer bytes are left.
  bool GetUnits(std::u16string& text, uint32_t count);

  bool Failed() const { return m_failed; }
  size_t Remaining() const { return m_failed ? 0 : m_bytes.size() - m_position; }
  size_t Position() const { return m_position; }
  // Marks the stream failed (a reader found a malformed value).
  void Fail() { m_failed = true; }

 private:
  bool Take(size_t size, const uint8_t*& start);

  std::span<const uint8_t> m_bytes;
  size_t m_position = 0;
  bool m_failed = false;
};

// Reads one text of the stream into `text`. A count of 0 reads nothing more
// and keeps the text as it is. A count whose units the rest of the stream
// cannot hold fails the stream (nothing is allocated for it) and keeps the
// text; so does a short read.
bool ReadWideString(EventReadStream& stream, std::u16string& text);

}  // namespace Vexo::Controller
