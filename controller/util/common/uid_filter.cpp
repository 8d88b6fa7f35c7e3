/*
 * Keeps one process-wide Bloom filter of 16-byte identities, installed from an update buffer by
 * ReplaceUidFilter, and tests identities against it by double hashing with MurmurHash2. One mutex
 * guards the installed filter across replacement, clearing and every lookup, so a lookup never
 * sees a filter while it is being swapped.
 */
#include "controller/util/common/uid_filter.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace Vexo::Controller {
namespace {

constexpr uint32_t kUidSeed = 0x9747B28C;
constexpr size_t kHeaderBytes = 16;

uint32_t ReadWord(const uint8_t* bytes) {
  // Little-endian whatever the host order: bytes 01 02 03 04 read as 0x04030201.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The installed filter and the lock that guards its replacement and tests.
std::mutex g_filterLock;
std::unique_ptr<BloomFilter> g_filter;

}  // namespace

uint32_t MurmurHash2Uid(const uint8_t uid[16], uint32_t seed) {
  constexpr uint32_t m = 0x5BD1E995;
  constexpr int r = 24;
  uint32_t h = seed ^ 16u;
  // The input is exactly four 4-byte words, so no tail bytes remain, and h starts from the seed
  // xor the length 16.
  for (size_t offset = 0; offset < 16; offset += 4) {
    uint32_t k = ReadWord(uid + offset);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

bool BloomFilterContainsUid(const BloomFilter& filter, const uint8_t uid[16]) {
  // These are the rules ReplaceUidFilter enforces, checked again so that a filter built directly,
  // as in tests, cannot divide by zero or index past its bytes.
  if (filter.bitCount == 0 || filter.probeCount == 0 || filter.probeCount > filter.bitCount ||
      static_cast<uint64_t>(filter.bitCount) > uint64_t{8} * filter.bits.size()) {
    return false;
  }
  const uint32_t h1 = MurmurHash2Uid(uid, kUidSeed);
  const uint32_t h2 = MurmurHash2Uid(uid, h1);
  for (uint32_t i = 0; i < filter.probeCount; ++i) {
    // Example: with h1 250, h2 7 and bit count 100, probe 2 is (250 + 14) % 100 = 64, which is bit
    // 0 of byte 8. The sum wraps at 2^32 before the modulo.
    const uint32_t bit = (h1 + i * h2) % filter.bitCount;
    if ((filter.bits[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

bool ReplaceUidFilter(const void* data, size_t size) {
  std::lock_guard hold(g_filterLock);
  // Dropped before validation, so a rejected update leaves no filter installed and every lookup
  // answers false.
  g_filter.reset();
  if (data == nullptr || size <= 20) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  auto filter = std::make_unique<BloomFilter>();
  filter->firstWord = ReadWord(bytes);
  filter->bitCount = ReadWord(bytes + 4);
  filter->byteCount = ReadWord(bytes + 8);
  filter->probeCount = ReadWord(bytes + 12);
  // Sizes in 64 bits: byte count + 16 must not wrap past the check. More
  // probes than bits cannot tell more identities apart and would only
  // lengthen every lookup under the lock (up to 4 x 10^9 probes).
  if (uint64_t{filter->byteCount} + kHeaderBytes > size ||
      uint64_t{filter->bitCount} > uint64_t{8} * filter->byteCount || filter->bitCount == 0 ||
      filter->probeCount == 0 || filter->probeCount > filter->bitCount) {
    return false;
  }
  filter->bits.assign(bytes + kHeaderBytes, bytes + kHeaderBytes + filter->byteCount);
  g_filter = std::move(filter);
  return true;
}

void ClearUidFilter() {
  std::lock_guard hold(g_filterLock);
  g_filter.reset();
}

bool UidSetContains(const uint8_t uid[16]) {
  std::lock_guard hold(g_filterLock);
  return g_filter != nullptr && uid != nullptr && BloomFilterContainsUid(*g_filter, uid);
}

}  // namespace Vexo::Controller
