/*
 * Decodes the stream's primitives over a window that runs from the current position to the end.
 * Every read begins with ReadVarint or a byte-count check against Remaining. Any shortfall calls
 * Fail, which sets a flag that stays set and that later reads check first. Strings and lists build
 * on the u32 read, and TakeReader splits a record's payload off as a separate reader with its own
 * failure flag.
 */
#include "ioa/engine/stream_reader.h"

#include <algorithm>
#include <cstring>

#include "ioa/engine/engine_text.h"

namespace Vexo::Ioa {

namespace {

constexpr uint8_t kMoreDigits = 0x80;
constexpr uint8_t kDigitBits = 0x7F;
constexpr uint64_t kVarintBase = 127;

}  // namespace

bool StreamReader::ReadVarint(uint64_t& out) {
  if (m_failed) return false;
  // Works on a local cursor, so a varint that runs off the end leaves m_position where it was.
  const uint8_t* position = m_position;
  uint64_t value = 0;
  uint64_t weight = 1;
  for (;;) {
    if (position == m_end) return Fail();
    const uint8_t byte = *position++;
    // Digits and weights wrap in 64 bits. For 0xAE 0x02: 0x2E (46) plus 2*127 gives 300.
    value += static_cast<uint64_t>(byte & kDigitBits) * weight;
    if ((byte & kMoreDigits) == 0) break;
    weight *= kVarintBase;
  }
  m_position = position;
  out = value;
  return true;
}

bool StreamReader::ReadUInt32(uint32_t& out) {
  uint64_t value = 0;
  if (!ReadVarint(value)) return false;
  // Higher bits are dropped: a varint of 2^32 + 5 reads as 5.
  out = static_cast<uint32_t>(value);
  return true;
}

bool StreamReader::ReadStreamString(std::string& out) {
  uint32_t length = 0;
  if (!ReadUInt32(length)) return false;
  // The length is checked against the bytes left before anything is copied, so a huge length fails
  // instead of reading past the end.
  if (length > Remaining()) return Fail();
  out.assign(reinterpret_cast<const char*>(m_position), length);
  m_position += length;
  return true;
}

bool StreamReader::ReadStreamWString(std::u16string& out) {
  std::string bytes;
  if (!ReadStreamString(bytes)) return false;
  out = Utf8ToWide(bytes);
  return true;
}

bool StreamReader::ReadWStringList(std::vector<std::u16string>& out) {
  uint32_t count = 0;
  if (!ReadUInt32(count)) return false;
  // Every element takes at least one byte: a count beyond the bytes left
  // cannot be met, and nothing is reserved for it.
  if (count > Remaining()) return Fail();
  std::vector<std::u16string> list;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string text;
    if (!ReadStreamWString(text)) return false;
    list.push_back(std::move(text));
  }
  // The list is built locally and moved in only on success, so `out` is left untouched when a read
  // fails.
  out = std::move(list);
  return true;
}

template <class T>
bool StreamReader::ReadNumberList(std::vector<T>& out) {
  uint32_t count = 0;
  if (!ReadUInt32(count)) return false;
  // Each varint takes at least one byte, so the same bound as for strings holds.
  if (count > Remaining()) return Fail();
  std::vector<T> list;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    if (!ReadVarint(value)) return false;
    // Each value is truncated to T; an int32 takes the low 32 bits.
    list.push_back(static_cast<T>(value));
  }
  out = std::move(list);
  return true;
}

bool StreamReader::ReadInt32List(std::vector<int32_t>& out) { return ReadNumberList(out); }
bool StreamReader::ReadUInt32List(std::vector<uint32_t>& out) { return ReadNumberList(out); }
bool StreamReader::ReadUInt16List(std::vector<uint16_t>& out) { return ReadNumberList(out); }
bool StreamReader::ReadUInt64List(std::vector<uint64_t>& out) { return ReadNumberList(out); }

bool StreamReader::ReadBytes(std::span<uint8_t> out) {
  if (m_failed) return false;
  if (out.size() > Remaining()) return Fail();
  // Skipping memcpy for an empty span avoids passing the null position of a default-built reader.
  if (!out.empty()) std::memcpy(out.data(), m_position, out.size());
  m_position += out.size();
  return true;
}

bool StreamReader::TakeReader(uint64_t length, StreamReader& out) {
  if (m_failed) return false;
  if (length > Remaining()) return Fail();
  // The child starts unfailed. The parent moves past the payload whatever the child later reads.
  out = StreamReader(m_position, m_position + length);
  m_position += length;
  return true;
}

}  // namespace Vexo::Ioa
