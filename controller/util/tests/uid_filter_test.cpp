// The UID filter: which updates are kept, and the Bloom test against hashes
// computed independently (a plain MurmurHash2 over the 16 bytes).
#include "controller/util/common/uid_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using namespace Vexo::Controller;

// Two fixed 16-byte identities; their hashes and probe positions are worked out in the tests
// below.
const uint8_t kCountingUid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kAllOnesUid[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void PutWord(std::vector<uint8_t>& bytes, uint32_t word) {
  // The word is written lowest byte first: 40 becomes 28 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// An update: header {first word 7, bits, bytes, probes}, then the bit array
// with the given bits set, then `extra` trailing bytes.
std::vector<uint8_t> Update(uint32_t bitCount, uint32_t byteCount, uint32_t probeCount,
                            std::initializer_list<uint32_t> setBits = {}, size_t arrayBytes = SIZE_MAX) {
  std::vector<uint8_t> bytes;
  PutWord(bytes, 7);
  PutWord(bytes, bitCount);
  PutWord(bytes, byteCount);
  PutWord(bytes, probeCount);
  // The array has byteCount bytes unless arrayBytes says otherwise. This lets the header claim
  // more bytes than follow, or leave extra bytes trailing.
  std::vector<uint8_t> array(arrayBytes == SIZE_MAX ? byteCount : arrayBytes, 0);
  // Bit b lives in byte b / 8 at bit b % 8, lowest bit first: bit 17 sets 0x02 in byte 2.
  for (uint32_t bit : setBits) array[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  bytes.insert(bytes.end(), array.begin(), array.end());
  return bytes;
}

class UidFilterTest : public testing::Test {
 protected:
  // The filter persists across calls, so it is cleared after each test.
  void TearDown() override { ClearUidFilter(); }
};

TEST_F(UidFilterTest, MurmurHashOfTheSixteenBytesWithTheFilterSeeds) {
  // Each pair's second call is seeded with the first call's result, so one function gives each
  // identity two hashes.
  EXPECT_EQ(MurmurHash2Uid(kCountingUid, 0x9747B28C), 0xC220D729u);
  EXPECT_EQ(MurmurHash2Uid(kCountingUid, 0xC220D729), 0x1457AACBu);
  EXPECT_EQ(MurmurHash2Uid(kAllOnesUid, 0x9747B28C), 0x555A16DAu);
  EXPECT_EQ(MurmurHash2Uid(kAllOnesUid, 0x555A16DA), 0x9C35579Bu);
}

TEST_F(UidFilterTest, ProbesAreTheDoubleHashesModuloTheBitCount) {
  // 40 bits, 3 probes: the counting UID probes bits 17, 12 and 7; the
  // all-ones UID probes 10, 21 and 16 (the sum wraps in 32 bits first).
  const std::vector<uint8_t> update = Update(40, 5, 3, {7, 12, 17, 10, 21});
  ASSERT_TRUE(ReplaceUidFilter(update.data(), update.size()));
  EXPECT_TRUE(UidSetContains(kCountingUid));
  EXPECT_FALSE(UidSetContains(kAllOnesUid));  // bit 16 is clear

  const std::vector<uint8_t> withSixteen = Update(40, 5, 3, {10, 16, 21});
  ASSERT_TRUE(ReplaceUidFilter(withSixteen.data(), withSixteen.size()));
  EXPECT_TRUE(UidSetContains(kAllOnesUid));
  EXPECT_FALSE(UidSetContains(kCountingUid));
}

TEST_F(UidFilterTest, WhichUpdatesAreKept) {
  struct Case {
    const char* what;
    std::vector<uint8_t> update;
    bool kept;
  };
  // The 16 header bytes plus 4 array bytes make 20 in all; this update is refused even though its
  // 8 bits fit its 4 bytes.
  std::vector<uint8_t> twenty = Update(8, 4, 1);
  // In the wrapping case, 0xFFFFFFF8 plus the 16 header bytes is 8 after 32-bit wrap, which is
  // fewer than the 21 bytes present, yet the update is refused.
  const Case cases[] = {
      {"21 bytes, 5 array bytes, 40 bits", Update(40, 5, 1), true},
      {"41 bits do not fit 5 bytes", Update(41, 5, 1), false},
      {"exactly 20 bytes", twenty, false},
      {"byte count beyond the update", Update(40, 6, 1, {}, 5), false},
      {"byte count that wraps when 16 is added", Update(40, 0xFFFFFFF8u, 1, {}, 5), false},
      {"no bits: nothing to take a modulus of", Update(0, 5, 1), false},
      {"no probes: every identity would be present", Update(40, 5, 0), false},
      {"as many probes as bits", Update(40, 5, 40), true},
      {"more probes than bits", Update(40, 5, 41), false},
      {"a probe count of 4 x 10^9 on 40 bits", Update(40, 5, 0xFFFFFFFFu), false},
      {"trailing bytes beyond the array", Update(40, 5, 1, {}, 9), true},
  };
  for (const Case& c : cases) {
    // All 40 bits are set, so every identity is present until a later update replaces or removes
    // this filter.
    const std::vector<uint8_t> previous =
        Update(40, 5, 1, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                          20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39});
    ASSERT_TRUE(ReplaceUidFilter(previous.data(), previous.size()));
    ASSERT_TRUE(UidSetContains(kCountingUid));
    EXPECT_EQ(ReplaceUidFilter(c.update.data(), c.update.size()), c.kept) << c.what;
    // A refused update still removes the old filter.
    if (!c.kept) {
      EXPECT_FALSE(UidSetContains(kCountingUid)) << c.what;
    }
  }
  // A null buffer with a claimed size of 64 is refused and leaves no filter.
  EXPECT_FALSE(ReplaceUidFilter(nullptr, 64));
  EXPECT_FALSE(UidSetContains(kCountingUid));
}

}  // namespace
