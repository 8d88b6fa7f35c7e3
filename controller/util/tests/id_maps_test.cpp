// The id maps' trimming by the oldest quarter of their last puts, and their
// reads.
#include "controller/util/common/id_maps.h"

#include <gtest/gtest.h>

namespace Vexo::Controller {
namespace {

LogonEntry Entry(uint64_t id) { return {u"user" + std::u16string(1, static_cast<char16_t>(u'A' + id % 26)), u"PC", u"10.0.0.1"}; }

TEST(IdMapsTest, TwoHundredAndOneLogonsKeepTheNewestHundredAndFiftyOne) {
  IdEntryMap map;
  for (uint64_t id = 1; id <= 201; ++id) map.Put(id, Entry(id));
  EXPECT_EQ(map.Size(), 151u);
  LogonEntry out{u"untouched", u"", u""};
  EXPECT_EQ(map.Get(50, out), kIdMapAbsent);
  EXPECT_EQ(out.userName, u"untouched");
  EXPECT_EQ(map.Get(51, out), 0u);
  EXPECT_EQ(out.userName, Entry(51).userName);
}

TEST(IdMapsTest, ReputtingTheOldestSavesIt) {
  IdEntryMap map;
  for (uint64_t id = 1; id <= 200; ++id) map.Put(id, Entry(id));
  map.Put(1, LogonEntry{u"again", u"", u""});  // now the newest
  LogonEntry out;
  map.Get(2, out);  // reads do not change the order
  map.Put(201, Entry(201));
  EXPECT_EQ(map.Size(), 151u);
  EXPECT_EQ(map.Get(1, out), 0u);
  EXPECT_EQ(out.userName, u"again");
  for (uint64_t gone = 2; gone <= 51; ++gone) EXPECT_FALSE(map.Get(gone, out) == 0u) << gone;
  EXPECT_EQ(map.Get(52, out), 0u);
}

TEST(IdMapsTest, FingerprintMapTrimsFiveHundredAtTwoThousandAndOne) {
  IdValueMap map;
  for (uint64_t id = 1; id <= 2000; ++id) map.Put(id, FileFingerprint{static_cast<uint8_t>(id)});
  EXPECT_EQ(map.Size(), 2000u);
  EXPECT_TRUE(map.Contains(1));
  map.Put(2001, FileFingerprint{});
  EXPECT_EQ(map.Size(), 1501u);
  EXPECT_FALSE(map.Contains(500));
  EXPECT_TRUE(map.Contains(501));
  FileFingerprint out{};
  EXPECT_EQ(map.Get(501, out), 0u);
  EXPECT_EQ(out[0], static_cast<uint8_t>(501));
}

TEST(IdMapsTest, InstancesLiveBetweenCreationAndDestruction) {
  EXPECT_EQ(TheIdEntryMap(), nullptr);
  CreateIdMaps();
  ASSERT_NE(TheIdEntryMap(), nullptr);
  ASSERT_NE(TheIdValueMap(), nullptr);
  TheIdValueMap()->Put(7, FileFingerprint{});
  DestroyIdMaps();
  EXPECT_EQ(TheIdEntryMap(), nullptr);
  EXPECT_EQ(TheIdValueMap(), nullptr);
}

}  // namespace
}  // namespace Vexo::Controller
