// The restored-sample table: eviction by first insertion, use counts, and
// the completion of a restored item from the stored answer.
#include "controller/util/channels/process_state_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Vexo::Controller;

// Builds distinct keys such as 3|\file7; each char is widened to one char16_t, which holds only
// for ASCII text.
std::u16string KeyOf(int index) {
  const std::string text = "3|\\file" + std::to_string(index);
  return std::u16string(text.begin(), text.end());
}

// An item whose object path is the key; the tests find the stored record through this path.
RestoredSampleItem ItemFor(const std::u16string& key) {
  RestoredSampleItem item;
  item.object.path = key;
  return item;
}

// The table holds 100 keys and drops the one inserted first. Keys 0 to 99 fill it, updating key 0
// leaves it the oldest, and key 100 evicts it while key 1 stays.
TEST(ProcessStateTableTest, TheHundredAndFirstKeyEvictsTheOldestEvenIfUpdated) {
  ProcessStateTable table;
  for (int index = 0; index < 100; ++index) table.AddOrUpdate(KeyOf(index), nullptr);
  table.AddOrUpdate(KeyOf(0), nullptr);  // an update does not move its key
  EXPECT_EQ(table.Size(), 100u);
  table.AddOrUpdate(KeyOf(100), nullptr);
  EXPECT_EQ(table.Size(), 100u);
  EXPECT_FALSE(table.Find(KeyOf(0), nullptr));
  EXPECT_TRUE(table.Find(KeyOf(1), nullptr));
  EXPECT_TRUE(table.Find(KeyOf(100), nullptr));
}

TEST(ProcessStateTableTest, UseCountsSurviveAsManyRefreshesAsAnswers) {
  ProcessStateTable table;
  const std::u16string key = u"3|\\a.exe";
  int fills = 0;
  // Every AddOrUpdate runs the fill callback, for updates as well as for the first insertion, and
  // adds one use to the record.
  for (int answer = 0; answer < 3; ++answer) table.AddOrUpdate(key, [&](ProcessStateRecord&) { ++fills; });
  EXPECT_EQ(fills, 3);
  ProcessStateRecord stored;
  ASSERT_TRUE(table.Find(key, &stored));
  EXPECT_EQ(stored.useCount, 3);
  // Each refresh takes one use: with three uses the record survives two refreshes and goes with
  // the third.
  for (int refresh = 0; refresh < 2; ++refresh) {
    RestoredSampleItem item = ItemFor(key);
    table.RefreshFromOperation(item, nullptr, nullptr);
    EXPECT_TRUE(table.Find(key, nullptr)) << refresh;
  }
  RestoredSampleItem item = ItemFor(key);
  table.RefreshFromOperation(item, nullptr, nullptr);
  EXPECT_FALSE(table.Find(key, nullptr));
  // Without a record the item keeps its own values and nothing is called.
  bool called = false;
  RestoredSampleItem unknown = ItemFor(key);
  unknown.resultCode = kResultCodeNotSet;
  table.RefreshFromOperation(
      unknown, [&](RestoredSampleItem&) { called = true; }, nullptr);
  EXPECT_FALSE(called);
  EXPECT_EQ(unknown.resultCode, kResultCodeNotSet);
}

TEST(ProcessStateTableTest, RestoredItemIsCompletedFromTheStoredAnswer) {
  ProcessStateTable table;
  const std::u16string key = u"3|\\sample.exe";
  // The record starts with one use. Each loop turn below adds one and its refresh takes one (1,
  // then 2, then 1), so the record is there for all three cases.
  table.AddOrUpdate(key, [](ProcessStateRecord& record) {
    record.process.path = u"3|\\parent.exe";
    record.process.key = 77;
    record.process.md5.fill(0xAB);
    record.process.state = 3;
    record.object.key = 88;
    record.object.flags = 0x10;
    record.object.sha256.fill(0x01);  // md5 stays all zero
    record.object.value = 0x0000000100000002ull;
    record.object.size = 1234;
    record.detectionCode = 0x0134A251;
    record.resultCode = 4;
    record.classification = 9;
    record.user = u"PC\\alice";
    record.commandLine = u"sample.exe /run";
  });

  struct Case {
    const char* name;
    uint32_t itemResult;
    uint32_t itemDetection;
    uint32_t expectedResult;
    uint32_t expectedDetection;
  };
  // Result and detection come from the record only when the item's own are unset: a result of
  // kResultCodeNotSet, or a detection of 0 or 0xFFFFFFFF.
  const Case cases[] = {
      {"unset result and detection", kResultCodeNotSet, 0, 4, 0x0134A251},
      {"detection all ones counts as unset", 7, 0xFFFFFFFF, 7, 0x0134A251},
      {"own values stay", 7, 5, 7, 5},
  };
  for (const Case& test : cases) {
    table.AddOrUpdate(key, nullptr);  // one more answer per refresh
    RestoredSampleItem item = ItemFor(key);
    item.resultCode = test.itemResult;
    item.detectionCode = test.itemDetection;
    // Object flags are merged, not replaced: the item's 0x100 OR the record's 0x10 gives 0x110.
    item.object.flags = 0x100;
    item.user = u"PC\\bob";
    bool tracked = false;
    table.RefreshFromOperation(
        item, [&](RestoredSampleItem&) { tracked = true; }, nullptr);
    EXPECT_TRUE(tracked) << test.name;
    EXPECT_EQ(item.resultCode, test.expectedResult) << test.name;
    EXPECT_EQ(item.detectionCode, test.expectedDetection) << test.name;
    EXPECT_EQ(item.process.path, u"3|\\parent.exe");
    EXPECT_EQ(item.process.key, 77u);
    // Hash bytes are written as lowercase hex, two digits a byte: 16 bytes of 0xAB make 32
    // characters, and 32 bytes of 0x01 make 64.
    EXPECT_EQ(item.process.md5Text, u"abababababababababababababababab");
    EXPECT_EQ(item.object.md5Text, u"") << "never an all-zero text";
    std::u16string ones;
    for (int index = 0; index < 32; ++index) ones += u"01";
    EXPECT_EQ(item.object.sha256Text, ones);
    EXPECT_EQ(item.object.key, 88u);
    EXPECT_EQ(item.object.flags, 0x110u);
    EXPECT_EQ(item.object.path, key);
    EXPECT_EQ(item.classification, 9u);
    EXPECT_EQ(item.process.state, 3);
    // The stored 64-bit value is taken because both of its 32-bit halves are nonzero.
    EXPECT_EQ(item.value, 0x0000000100000002ull);
    EXPECT_EQ(item.fileSize, 1234u);
    EXPECT_EQ(item.user, u"PC\\bob") << "the item's own user stays";
    // The command line comes from the record, while the user stays the item's own.
    EXPECT_EQ(item.commandLine, u"sample.exe /run");
  }
}

TEST(ProcessStateTableTest, ClassificationThirtyOneReattributesToTheParent) {
  ProcessStateTable table;
  const std::u16string key = u"3|\\child.exe";
  table.AddOrUpdate(key, [](ProcessStateRecord& record) {
    record.classification = kClassificationReattribute;
    record.object.value = 0x5;  // one half zero: not taken
  });
  RestoredSampleItem item = ItemFor(key);
  item.value = 9;
  int reattributed = 0;
  // Only the third callback is given; it runs once for the reattribute classification, and a null
  // tracking callback is accepted.
  table.RefreshFromOperation(item, nullptr, [&](RestoredSampleItem& moved) {
    ++reattributed;
    moved.commandLine = u"set before the stored one";
  });
  EXPECT_EQ(reattributed, 1);
  EXPECT_EQ(item.value, 9u);
  // The text the callback wrote is what the item ends with.
  EXPECT_EQ(item.commandLine, u"set before the stored one");
}

}  // namespace
