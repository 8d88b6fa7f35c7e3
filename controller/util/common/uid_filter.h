// The UID filter: a Bloom filter over 16-byte identities that the host hands
// over as a signature update, kept process-wide under one lock, and its
// membership test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vexo::Controller {

// The filter as the update carries it: a 16-byte header {first word (kept,
// not interpreted), bit count, byte count, probe count} and the bit array.
struct BloomFilter {
  uint32_t firstWord = 0;
  uint32_t bitCount = 0;
  uint32_t byteCount = 0;
  uint32_t probeCount = 0;
  std::vector<uint8_t> bits;
};

// Whether every probe bit of the identity is set: h1 = MurmurHash2 (seed
// 0x9747B28C) and h2 = MurmurHash2 (seed h1) of the 16 bytes; probe i is
// (h1 + i * h2) mod bit count (32-bit arithmetic), bit b being bit b % 8 of
// byte b / 8. A filter without bits or probes, or with more probes than
// bits, holds nothing.
bool BloomFilterContainsUid(const BloomFilter& filter, const uint8_t uid[16]);

// 32-bit MurmurHash2 of 16 bytes read as four little-endian words.
uint32_t MurmurHash2Uid(const uint8_t uid[16], uint32_t seed);

// Replaces the installed filter with the update of `size` bytes at `data`:
// the old filter goes first, whatever the update holds. The update is kept
// when it has more than 20 bytes, covers its 16 header bytes and the byte
// count that follows them, its bit count fits the bytes (bit count <= 8 x
// byte count), neither the bit count nor the probe count is 0 (such a
// filter would divide by zero or report every identity) and the probe count
// is at most the bit count (each lookup probes that many bits under the
// filter's lock). True when kept.
bool ReplaceUidFilter(const void* data, size_t size);

// Drops the installed filter (at unloading, and for tests).
void ClearUidFilter();

// Whether the installed filter reports the identity; false without a filter.
bool UidSetContains(const uint8_t uid[16]);

}  // namespace Vexo::Controller
