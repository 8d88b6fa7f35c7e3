/*
 * Writer and reader of the event byte format. The writer appends each number low byte first, and
 * PutText writes a 32-bit unit count before the units. On the reader side, Take is the single
 * bounds check behind every fixed-size Get, and it turns the stream permanently failed on the
 * first short read. GetUnits does its own size check before allocating. ReadWideString combines a
 * count read with GetUnits.
 */
#include "controller/events/event_stream.h"

namespace Vexo::Controller {

// Emits the low `size` bytes of value, least significant first. Example: Put(0x1234, 2) appends
// 0x34, then 0x12.
void EventWriteStream::Put(uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void EventWriteStream::PutText(std::u16string_view text) {
  // The count is the number of UTF-16 units, not characters, and it is narrowed to 32 bits.
  PutU32(static_cast<uint32_t>(text.size()));
  for (const char16_t unit : text) {
    Put(unit, 2);
  }
}

bool EventReadStream::Take(size_t size, const uint8_t*& start) {
  // The check is written as a subtraction so that position plus size cannot overflow; m_position
  // never exceeds the size. Once failed, every later Take fails at once, and m_position stays
  // where it was.
  if (m_failed || size > m_bytes.size() - m_position) {
    m_failed = true;
    return false;
  }
  start = m_bytes.data() + m_position;
  m_position += size;
  return true;
}

namespace {

// Rebuilds a little-endian number from `size` bytes, the inverse of Put.
uint64_t Load(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  return value;
}

}  // namespace

bool EventReadStream::GetU8(uint8_t& value) {
  const uint8_t* start = nullptr;
  if (!Take(1, start)) return false;
  value = start[0];
  return true;
}

bool EventReadStream::GetU16(uint16_t& value) {
  const uint8_t* start = nullptr;
  if (!Take(2, start)) return false;
  value = static_cast<uint16_t>(Load(start, 2));
  return true;
}

bool EventReadStream::GetU32(uint32_t& value) {
  const uint8_t* start = nullptr;
  if (!Take(4, start)) return false;
  value = static_cast<uint32_t>(Load(start, 4));
  return true;
}

bool EventReadStream::GetI32(int32_t& value) {
  uint32_t raw = 0;
  if (!GetU32(raw)) return false;
  // Keeps the bit pattern: 0xFFFFFFFF reads as -1.
  value = static_cast<int32_t>(raw);
  return true;
}

bool EventReadStream::GetU64(uint64_t& value) {
  const uint8_t* start = nullptr;
  if (!Take(8, start)) return false;
  value = Load(start, 8);
  return true;
}

bool EventReadStream::GetUnits(std::u16string& text, uint32_t count) {
  // The size check comes before any allocation: a count from the stream
  // never sizes a buffer the stream cannot fill.
  if (m_failed || count > (m_bytes.size() - m_position) / 2) {
    m_failed = true;
    return false;
  }
  const uint8_t* start = nullptr;
  // The result of Take is not checked here because the test above already proved that count * 2
  // bytes remain.
  Take(size_t{count} * 2, start);
  std::u16string units(count, u'\0');
  for (uint32_t i = 0; i < count; ++i) {
    // Each unit is stored low byte first, as PutText writes it.
    units[i] = static_cast<char16_t>(start[2 * i] | (start[2 * i + 1] << 8));
  }
  text = std::move(units);
  return true;
}

bool ReadWideString(EventReadStream& stream, std::u16string& text) {
  uint32_t count = 0;
  if (!stream.GetU32(count)) return false;
  // An empty text consumes only the count and leaves `text` as it was.
  if (count == 0) return true;
  return stream.GetUnits(text, count);
}

}  // namespace Vexo::Controller
