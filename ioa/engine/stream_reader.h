// Reader of the signature stream's primitive encodings.
//
//   varint       1 or more bytes, least significant digit first; digit i is
//                a byte less its bit 0x80, weighted 127^i (base 127); a byte
//                with bit 0x80 set is followed by another. Summed in 64 bits,
//                wrapping. 300 is 0xAE 0x02.
//   u32          a varint of which the low 32 bits are used
//   string       u32 byte count n, then n bytes
//   wide string  a string of UTF-8 bytes, converted to UTF-16 (ends at its
//                first NUL; ill-formed bytes give the empty text)
//   lists        u32 count, then count items
//
// Every read is bounded by the end of the reader's buffer: an item that
// reaches beyond it fails, and the reader stays failed (every later read
// fails too), so a record reader may check once at its end. A count from the
// stream never sizes an allocation beyond the bytes that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Vexo::Ioa {

class StreamReader {
 public:
  StreamReader() = default;
  StreamReader(const uint8_t* begin, const uint8_t* end) : m_position(begin), m_end(end) {}
  explicit StreamReader(std::span<const uint8_t> bytes)
      : m_position(bytes.data()), m_end(bytes.data() + bytes.size()) {}

  bool ReadVarint(uint64_t& out);
  bool ReadUInt32(uint32_t& out);
  bool ReadStreamString(std::string& out);
  bool ReadStreamWString(std::u16string& out);
  bool ReadWStringList(std::vector<std::u16string>& out);
  bool ReadInt32List(std::vector<int32_t>& out);
  bool ReadUInt32List(std::vector<uint32_t>& out);
  bool ReadUInt16List(std::vector<uint16_t>& out);
  bool ReadUInt64List(std::vector<uint64_t>& out);

  // Copies the next out.size() bytes as they are.
  bool ReadBytes(std::span<uint8_t> out);

  // Hands the next `length` bytes to `out` as a reader of their own (a
  // record's payload) and moves past them.
  bool TakeReader(uint64_t length, StreamReader& out);

  bool Failed() const { return m_failed; }
  bool AtEnd() const { return m_position == m_end; }
  size_t Remaining() const { return static_cast<size_t>(m_end - m_position); }
  const uint8_t* Position() const { return m_position; }

 private:
  bool Fail() {
    m_failed = true;
    return false;
  }

  template <class T>
  bool ReadNumberList(std::vector<T>& out);

  const uint8_t* m_position = nullptr;
  const uint8_t* m_end = nullptr;
  bool m_failed = false;
};

}  // namespace Vexo::Ioa
