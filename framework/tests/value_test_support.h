// Small helpers shared by the value tests: building expected byte forms and
// moving values through memory streams.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/vexo_archive.h"

namespace ValueTest {

using ByteVector = std::vector<uint8_t>;

// Builds an expected archive form field by field, little-endian.
class Form {
 public:
  Form& U32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) m_bytes.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
  }
  Form& U64(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) m_bytes.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
  }
  Form& Raw(std::initializer_list<uint8_t> bytes) {
    m_bytes.insert(m_bytes.end(), bytes);
    return *this;
  }
  // The UTF-16 units of the text and a NUL.
  Form& Units(const std::u16string& text) {
    for (char16_t unit : text) {
      m_bytes.push_back(static_cast<uint8_t>(unit));
      m_bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    m_bytes.insert(m_bytes.end(), {0, 0});
    return *this;
  }
  // [u32 n = length + 1][n UTF-16 units, the last a NUL]
  Form& WideText(const std::u16string& text) { return U32(static_cast<uint32_t>(text.size()) + 1).Units(text); }
  // [u32 n = length + 1][n bytes, the last a NUL]
  Form& NarrowText(const std::string& text) {
    U32(static_cast<uint32_t>(text.size()) + 1);
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_bytes.push_back(0);
    return *this;
  }
  operator ByteVector() const { return m_bytes; }

 private:
  ByteVector m_bytes;
};

inline ByteVector StreamBytes(const CVexoArchiveStream& archive) {
  return ByteVector(archive.GetBytes(), archive.GetBytes() + archive.GetSize());
}

// Puts the bytes into an empty stream and switches it to reading, status 0.
inline void FillForReading(CVexoArchiveStream& archive, const ByteVector& bytes) {
  if (!bytes.empty()) archive.Write(bytes.data(), 1, static_cast<uint32_t>(bytes.size()));
  archive.BeginRead();
  archive.m_status = VEXO_OK;
}

}  // namespace ValueTest
