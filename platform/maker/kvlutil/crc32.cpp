#include "platform/maker/kvlutil/crc32.h"

#include <zlib.h>

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVLUTIL_CRC_FOLDING 1
#endif

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320;

// The register after one zero byte (row 0), and after that byte followed by
// one, two or three zero bytes (rows 1 to 3), for each value of its low
// byte: four bytes are then run at once.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeByteTables() {
  std::array<std::array<uint32_t, 256>, 4> tables{};
  for (uint32_t value = 0; value < 256; ++value) {
    uint32_t crc = value;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1) != 0 ? kReflectedPolynomial : 0);
    }
    tables[0][value] = crc;
  }
  for (size_t row = 1; row < tables.size(); ++row) {
    for (uint32_t value = 0; value < 256; ++value) {
      const uint32_t previous = tables[row - 1][value];
      tables[row][value] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kByteTables = MakeByteTables();

// Four bytes at a time (the word read little-endian), the rest one by one.
uint32_t CrcByBytes(const uint8_t* bytes, size_t size, uint32_t crc) {
  for (; size >= 4; size -= 4, bytes += 4) {
    crc ^= static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    crc = kByteTables[3][crc & 0xFF] ^ kByteTables[2][(crc >> 8) & 0xFF] ^ kByteTables[1][(crc >> 16) & 0xFF] ^
          kByteTables[0][crc >> 24];
  }
  for (; size > 0; --size, ++bytes) {
    crc = kByteTables[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// zlib complements the register on entry and on exit; undo both to expose
// the raw register.
uint32_t CrcByZlib(const uint8_t* bytes, size_t size, uint32_t crc) {
  return ~static_cast<uint32_t>(crc32_z(~crc, bytes, size));
}

#ifdef KVLUTIL_CRC_FOLDING

// Carry-less multiplication folding of the reflected polynomial: the register
// is xored into the first 16 bytes, then each 128-bit block is multiplied
// forward by x^k mod P onto the block 16 (or 64) bytes later, and the last
// 128 bits are reduced to 32 by two more folds and a Barrett reduction. The
// constants are x^k mod P for the distances folded over, bit-reflected
// (33 bits each), then mu = x^64 / P and P itself.
constexpr int64_t kFoldBy4Low = 0x154442bd4;   // 4 blocks ahead, low half
constexpr int64_t kFoldBy4High = 0x1c6e41596;  // 4 blocks ahead, high half
constexpr int64_t kFoldBy1Low = 0x1751997d0;   // 1 block ahead, low half
constexpr int64_t kFoldBy1High = 0x0ccaa009e;  // 1 block ahead, high half; also 128 -> 64 bits
constexpr int64_t kFold64To32 = 0x163cd6124;
constexpr int64_t kBarrettMu = 0x1f7011641;
constexpr int64_t kBarrettPolynomial = 0x1db710641;

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i value, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(value, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(value, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// The register over the size / 16 whole blocks at `bytes` (at least one).
__attribute__((target("pclmul,sse4.1"))) uint32_t CrcOfBlocks(const uint8_t* bytes, size_t blocks, uint32_t crc) {
  const __m128i foldBy1 = _mm_set_epi64x(kFoldBy1High, kFoldBy1Low);
  __m128i x1 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  bytes += 16;
  --blocks;
  if (blocks >= 3) {
    // Four blocks in flight while at least four more follow.
    const __m128i foldBy4 = _mm_set_epi64x(kFoldBy4High, kFoldBy4Low);
    __m128i x2 = Load(bytes);
    __m128i x3 = Load(bytes + 16);
    __m128i x4 = Load(bytes + 32);
    bytes += 48;
    blocks -= 3;
    for (; blocks >= 4; blocks -= 4, bytes += 64) {
      x1 = Fold(x1, foldBy4, Load(bytes));
      x2 = Fold(x2, foldBy4, Load(bytes + 16));
      x3 = Fold(x3, foldBy4, Load(bytes + 32));
      x4 = Fold(x4, foldBy4, Load(bytes + 48));
    }
    x1 = Fold(x1, foldBy1, x2);
    x1 = Fold(x1, foldBy1, x3);
    x1 = Fold(x1, foldBy1, x4);
  }
  for (; blocks > 0; --blocks, bytes += 16) {
    x1 = Fold(x1, foldBy1, Load(bytes));
  }
  // 128 -> 64 bits: the low half folded onto the high half.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(foldBy1, x1, 0x01));
  // 64 -> 32 bits.
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i fold64To32 = _mm_set_epi64x(0, kFold64To32);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), fold64To32, 0x00));
  // Barrett reduction to the 32-bit register.
  const __m128i barrett = _mm_set_epi64x(kBarrettMu, kBarrettPolynomial);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool CanFold() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

const bool kCanFold = CanFold();

#endif

}  // namespace

uint32_t CRC32_Mem(const void* data, size_t size, uint32_t crc) {
  if (data == nullptr || size == 0) {
    return crc;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
#ifdef KVLUTIL_CRC_FOLDING
  if (kCanFold) {
    // Whole 16-byte blocks folded, the rest by the tables.
    const size_t blocks = size / 16;
    if (blocks > 0) {
      crc = CrcOfBlocks(bytes, blocks, crc);
    }
    return CrcByBytes(bytes + blocks * 16, size % 16, crc);
  }
#endif
  return CrcByZlib(bytes, size, crc);
}
