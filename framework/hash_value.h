// Hash values shared by the controller's tables: a byte count and up to 32
// hash bytes, of which the first byte-count bytes are used. An all-zero hash
// means not computed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <span>

class THash {
 public:
  static constexpr uint32_t kStorageSize = 32;

  THash() = default;
  // Takes the first min(bytes.size(), 32) bytes.
  explicit THash(std::span<const uint8_t> bytes) { Assign(bytes); }
  THash(const THash&) = default;
  THash& operator=(const THash&) = default;
  virtual ~THash() = default;

  uint32_t GetByteCount() const { return m_byteCount; }
  const uint8_t* GetBytes() const { return m_bytes.data(); }
  std::span<const uint8_t> Bytes() const { return {m_bytes.data(), m_byteCount}; }

 protected:
  void Assign(std::span<const uint8_t> bytes) {
    m_byteCount = static_cast<uint32_t>(std::min<size_t>(bytes.size(), kStorageSize));
    m_bytes.fill(0);
    std::copy_n(bytes.begin(), m_byteCount, m_bytes.begin());
  }

  uint32_t m_byteCount = 0;
  std::array<uint8_t, kStorageSize> m_bytes{};
};

class TMD5 : public THash {
 public:
  static constexpr uint32_t kSize = 16;
  TMD5() { m_byteCount = kSize; }
  explicit TMD5(std::span<const uint8_t, kSize> bytes) { Assign(bytes); }
};

class TSHA256 : public THash {
 public:
  static constexpr uint32_t kSize = 32;
  TSHA256() { m_byteCount = kSize; }
  explicit TSHA256(std::span<const uint8_t, kSize> bytes) { Assign(bytes); }
};

// Compares the first n bytes of the two values as unsigned bytes, n being a's
// byte count: the first differing byte decides (a's smaller gives true); all
// equal gives false. Orders every hash-keyed table.
inline bool LessHashBytes(const THash& a, const THash& b) {
  const uint8_t* left = a.GetBytes();
  const uint8_t* right = b.GetBytes();
  for (uint32_t index = 0; index < a.GetByteCount(); ++index) {
    if (left[index] != right[index]) return left[index] < right[index];
  }
  return false;
}

struct LessHash {
  bool operator()(const THash& a, const THash& b) const { return LessHashBytes(a, b); }
};

// A set of MD5 values, as the configuration manager keeps the discard-filter
// hashes.
using Md5Set = std::set<TMD5, LessHash>;
