/*
 * Checks the GUID generator: the same seed replays the same sequence, a different seed or an
 * unseeded generator gives different values, every result carries the version and variant bits,
 * and a null output pointer is refused with E_INVALIDARG. Make draws count GUIDs and expects S_OK
 * for each.
 */
#include "platform/os/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Vexo::Os {
namespace {

std::vector<GUID> Make(size_t count) {
  std::vector<GUID> guids(count);
  for (GUID& guid : guids) EXPECT_EQ(CoCreateGuid(&guid), S_OK);
  return guids;
}

// Compares the three integer fields by value and the eight Data4 bytes with memcmp, so two GUIDs
// are the same only if all 128 bits match.
bool Same(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

TEST(GuidTest, SeededSequencesRepeatAndEveryGuidIsVersionFour) {
  SeedGuids(7);
  const std::vector<GUID> first = Make(4);
  SeedGuids(7);
  const std::vector<GUID> again = Make(4);
  SeedGuids(8);
  const std::vector<GUID> other = Make(1);
  // After unseeding, the two draws are only expected to differ from each other; nothing here ties
  // them to either seeded sequence.
  UnseedGuids();
  const std::vector<GUID> random = Make(2);

  for (size_t index = 0; index < first.size(); ++index) EXPECT_TRUE(Same(first[index], again[index])) << index;
  EXPECT_FALSE(Same(first[0], first[1]));
  EXPECT_FALSE(Same(first[0], other[0]));
  EXPECT_FALSE(Same(random[0], random[1]));
  for (const std::vector<GUID>* guids : {&first, &other, &random}) {
    for (const GUID& guid : *guids) {
      // The top four bits of Data3 hold the version, 4, and the top two bits of Data4[0] must be
      // binary 10, the variant.
      EXPECT_EQ(guid.Data3 >> 12, 4);
      EXPECT_EQ(guid.Data4[0] >> 6, 2);
    }
  }
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace Vexo::Os
