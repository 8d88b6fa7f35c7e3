// The analysis information block: its bytes with and without a time stamp,
// and the refusal of a count that names items it does not have.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/maker/kvlutil/kvlutil.h"

namespace {

TEST(KvlUtilKmjInfo, SerialisedFieldByFieldLittleEndian) {
  const uint64_t stamp = 0x0102030405060708ull;
  const struct {
    const char* name;
    uint32_t count;
    const uint64_t* items;
    int status;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"with a time stamp",
       1,
       &stamp,
       0,
       // clang-format off
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"without items", 0, nullptr, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"a count without items", 2, nullptr, -1, {}},
      // clang-format on
  };
  for (const auto& c : cases) {
    const KMJInfo info{1, 0, 0, 1, c.count, c.items};
    std::vector<uint8_t> out = {0xEE};
    EXPECT_EQ(SerializeKMJInfo(&info, out), c.status) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(SerializeKMJInfo(nullptr, out), -1);
}

}  // namespace
