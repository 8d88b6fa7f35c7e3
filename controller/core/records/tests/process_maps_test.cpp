// Process maps, name counts and the seen-text set.
#include <gtest/gtest.h>

#include <string>

#include "controller/core/records/process_maps.h"

namespace {

using namespace Vexo::Controller;

// A mask passes only when every one of its bits is in the stored value: 4 lacks the 2 of 6, while
// 7 holds both. A zero or null mask asks only that the key is present.
TEST(ProcessMapTest, FlagsTestAndReplace) {
  ProcessMap map;
  const uint32_t zero = 0;
  const uint32_t six = 6;
  EXPECT_FALSE(map.TestProcessFlags(1, &zero));
  map.SetProcessMapValue(1, 2);
  map.SetProcessMapValue(1, 4);
  EXPECT_TRUE(map.TestProcessFlags(1, &zero));
  EXPECT_TRUE(map.TestProcessFlags(1, nullptr));
  EXPECT_FALSE(map.TestProcessFlags(1, &six));  // 4 replaced 2
  map.SetProcessMapValue(1, 7);
  EXPECT_TRUE(map.TestProcessFlags(1, &six));
  map.EraseProcessKey(1);
  EXPECT_FALSE(map.TestProcessFlags(1, nullptr));
}

// The first 51 calls for one process and name answer true, and the 52nd, in any case, answers
// false. Another process keeps its own count. A null name still answers true after the limit, and
// clearing resets every count.
TEST(NameCountsTest, FiftyOneAnswersPerNameAndProcess) {
  NameCounts counts;
  for (int i = 0; i < 51; ++i) EXPECT_TRUE(counts.CountNamePerProcess(1, u"Name.exe")) << i;
  EXPECT_FALSE(counts.CountNamePerProcess(1, u"NAME.EXE"));  // same name, any case
  EXPECT_TRUE(counts.CountNamePerProcess(2, u"name.exe"));
  EXPECT_TRUE(counts.CountNamePerProcess(1, nullptr));
  counts.ClearAllNames();
  EXPECT_TRUE(counts.CountNamePerProcess(1, u"name.exe"));
}

// Appends the decimal digits as UTF-16 units: ("text ", 12) gives "text 12".
std::u16string Numbered(const char16_t* prefix, int number) {
  std::u16string text = prefix;
  for (char digit : std::to_string(number)) text += static_cast<char16_t>(digit);
  return text;
}

// The 5001st distinct text drops the oldest thousand, "text 0" to "text 999", leaving 4001.
TEST(SeenTextSetTest, TrimsTheOldestThousandAboveFiveThousand) {
  SeenTextSet set;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.InsertSeenText(Numbered(u"text ", i)));
  EXPECT_FALSE(set.InsertSeenText(Numbered(u"TEXT ", 0)));  // keys ignore case
  EXPECT_TRUE(set.InsertSeenText(u"one more"));
  EXPECT_EQ(set.Size(), 4001u);
  EXPECT_FALSE(set.InsertSeenText(Numbered(u"text ", 1000)));  // stayed
  EXPECT_TRUE(set.InsertSeenText(Numbered(u"text ", 999)));    // was among the oldest
}

// Returns the first time minus the second, in seconds.
TEST(DiffTimeTest, SecondsBetween) {
  EXPECT_EQ(DiffTime(100, 40), 60.0);
  EXPECT_EQ(DiffTime(40, 100), -60.0);
}

}  // namespace
