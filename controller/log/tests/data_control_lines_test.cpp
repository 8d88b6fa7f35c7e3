// The data-control lines: the details of a record's text, the kind-300 line
// by operation type with its quota, repetition and pending flags, a paste's
// own line after its pre-line, and the gate of the kind-301 line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "controller/log/data_control_lines.h"
#include "controller/util/channels/data_control_line_keys.h"
#include "controller/log/log_line.h"
#include "controller/log/operation_log.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using OperationsTest::FakeRecord;
using OperationsTest::Notified;

// Data-control records by handle: detail text, mask and pending flags.
class FakeDataControlRecords final : public DataControlRecordAccess {
 public:
  // The values of one record. `values` is read with `operator[]`, so an unseeded handle reads as
  // mask 0, empty text and no pending flags.
  struct Values {
    uint64_t mask = 0;
    std::u16string text;
    uint32_t pending = 0;
    bool changed = false;
  };
  // Installs itself as the record access for the test and puts the previous one back when
  // destroyed.
  FakeDataControlRecords() { m_previous = InstallDataControlRecordAccess(this); }
  ~FakeDataControlRecords() override { InstallDataControlRecordAccess(m_previous); }
  uint64_t CategoryMask(DataControlRecord* record) override { return values[record].mask; }
  std::u16string DetailText(DataControlRecord* record) override { return values[record].text; }
  uint32_t PendingChangeFlags(DataControlRecord* record) override { return values[record].pending; }
  // Tests read `pending == 0` afterwards to tell that the writer consumed the flags.
  void ClearPendingChangeFlags(DataControlRecord* record) override { values[record].pending = 0; }
  // Only ever set, never cleared, so it records whether any write marked the record.
  void MarkChanged(DataControlRecord* record) override { values[record].changed = true; }
  std::map<DataControlRecord*, Values> values;

 private:
  DataControlRecordAccess* m_previous = nullptr;
};

// `ParseDataControlDetails` needs exactly six ';'-separated parts; anything else gives all
// defaults. In the second case flagB is 300, and 300 − 256 = 44.
TEST(DataControlDetailsTest, SixPartsOrNothing) {
  const struct Case {
    const char16_t* text;
    const char16_t* text1;
    const char16_t* text3;
    int32_t value;
    uint8_t flagB;
    uint8_t flagC;
  } cases[] = {
      {u"one;two;three;7;1;0", u"one", u"three", 7, 1, 0},
      {u";two;;12;300;2", u"", u"", 12, 44, 2},  // the flags are cut to 8 bits
      {u"one;two;three", u"", u"", 0, 0, 0},
      {u"one;two;three;7;1;", u"", u"", 0, 0, 0},  // a final ';' leaves five parts
  };
  // Each expectation is tagged with the input text converted to UTF-8.
  for (const Case& c : cases) {
    const DataControlDetails details = ParseDataControlDetails(c.text);
    EXPECT_EQ(details.text1, c.text1) << Utf16ToUtf8(c.text);
    EXPECT_EQ(details.text3, c.text3) << Utf16ToUtf8(c.text);
    EXPECT_EQ(details.value, c.value) << Utf16ToUtf8(c.text);
    EXPECT_EQ(details.flagB, c.flagB) << Utf16ToUtf8(c.text);
    EXPECT_EQ(details.flagC, c.flagC) << Utf16ToUtf8(c.text);
  }
}

class DataControlLinesTest : public RecordLineTestBase {
 protected:
  // Builds a notified operation of the given type and target and attaches the fixture's single
  // record as its data-control record.
  VexoPtr<COperationInfoBase> Made(uint32_t type, const std::u16string& target = u"C:\\Data\\report.doc") {
    Notified what;
    what.operationType = type;
    what.target = target;
    auto operation = Operation(what);
    operation->SetDataControlRecord(record.AsDataControl(), true);
    return operation;
  }
  // Always the same handle, so `records.values` is keyed by it throughout a test.
  DataControlRecord* Handle() { return record.AsDataControl(); }

  FakeRecord record;
  FakeDataControlRecords records;
};

TEST_F(DataControlLinesTest, FieldsBySubKind) {
  const struct Case {
    const char* name;
    uint32_t type;
    ExpectedFields expected;
  } cases[] = {
      {"opened", 50, {{0, "300"}, {1, "203"}, {4, "C:\\Windows\\explorer.exe"}, {5, "C:\\Data"}, {6, "report.doc"}}},
      {"on demand", 52, {{1, "207"}, {3, std::string(32, '0')}, {4, "Ondemand"}}},
      {"deleted", 49, {{1, "204"}, {15, "0"}}},
      {"read all", 48, {{1, "203"}, {15, "1"}}},
  };
  // Per type: 50 and 48 give sub-kind 203, 52 gives 207 with a zero MD5 and "Ondemand", and 49
  // gives 204. Field 15 separates 48 ("1") from 49 ("0"). Resetting the agent per case leaves only
  // that case's line in `Lines()`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    // Six-part text, so fields 9 to 11 carry text1 to text3 in base64, field 14 the value 7, field
    // 17 flagB 1 and field 18 flagC 0.
    records.values[Handle()] = {0x2, u"one;two;three;7;1;0", 0, false};
    auto operation = Made(c.type);
    EXPECT_TRUE(WriteDataControlLine(*log, *operation));
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The stamp bit is masked off before the record type is compared.
    EXPECT_EQ(lines[0].recordType & ~kRecordTypeStampItemBit, kRecordTypeDataControl);
    const auto fields = FieldsOf(lines[0].text);
    ASSERT_EQ(fields.size(), 22u);
    ExpectFields(fields, c.expected);
    ExpectFields(fields, {{9, Base64EncodeString("one")},
                          {10, Base64EncodeString("two")},
                          {11, Base64EncodeString("three")},
                          {12, "0"},
                          {14, "7"},
                          {17, "1"},
                          {18, "0"},
                          {19, "0"}});
  }
}

TEST_F(DataControlLinesTest, TheSameLineIsWrittenOnceAndPendingFlagsAreConsumed) {
  // With the line keys started, a line identical to one already written is held back. Pending 0x12
  // gives field 12 = 0x12 & 0x8000010 = 16 and field 19 = 0x12 & 2 = 2.
  StartDataControlLineKeys();
  records.values[Handle()] = {0x2, u"one;two;three;7;1;0", 0x12, false};
  auto operation = Made(50);
  EXPECT_TRUE(WriteDataControlLine(*log, *operation));
  const auto fields = FieldsOf(Lines()[0].text);
  ASSERT_EQ(fields.size(), 22u);
  EXPECT_EQ(fields[12], "16");  // 0x12 & 0x8000010
  EXPECT_EQ(fields[19], "2");   // 0x12 & 2
  EXPECT_EQ(records.values[Handle()].pending, 0u);
  EXPECT_TRUE(records.values[Handle()].changed);
  // Re-arming the same flags rebuilds the identical line, so the second write returns false. The
  // flags are still consumed.
  records.values[Handle()].pending = 0x12;
  EXPECT_FALSE(WriteDataControlLine(*log, *operation));
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(records.values[Handle()].pending, 0u);
  StopDataControlLineKeys();
}

// The log object's start keeps the line keys until the object ends: a
// repeated line is held back only in between.
TEST_F(DataControlLinesTest, TheLogObjectKeepsTheLineKeysFromItsStartToItsEnd) {
  // The started log object's `Init` starts the line keys, and its end stops them. The repeat is
  // held back inside the block but written after it, giving two lines in all.
  records.values[Handle()] = {0x2, u"one;two;three;7;1;0", 0, false};
  auto operation = Made(50);
  {
    auto started = CreateLogObject(false, AgentSink());
    started->Init();
    EXPECT_TRUE(WriteDataControlLine(*log, *operation));
    EXPECT_FALSE(WriteDataControlLine(*log, *operation));
  }
  EXPECT_TRUE(WriteDataControlLine(*log, *operation));
  EXPECT_EQ(Lines().size(), 2u);
}

// Type 1 maps to no sub-kind: nothing is written, yet pending 0x10 is still cleared.
TEST_F(DataControlLinesTest, NoSubKindWritesNothingButConsumesTheFlags) {
  records.values[Handle()] = {0x2, u"one;two;three;7;1;0", 0x10, false};
  auto operation = Made(1);
  EXPECT_FALSE(WriteDataControlLine(*log, *operation));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(records.values[Handle()].pending, 0u);
}

// A rename (51) gives sub-kind 205 with field 6 beginning "report.doc|". A target without a folder
// puts the whole name in field 5 and leaves field 6 empty, unlike "C:\Data" and "report.doc" for a
// full path.
TEST_F(DataControlLinesTest, RenameAndAPathWithoutFolder) {
  records.values[Handle()] = {0, u"", 0, false};
  auto renamed = Made(51);
  WriteDataControlLine(*log, *renamed);
  auto bare = Made(50, u"report.doc");
  WriteDataControlLine(*log, *bare);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto renamedFields = FieldsOf(lines[0].text);
  ASSERT_EQ(renamedFields.size(), 22u);
  EXPECT_EQ(renamedFields[1], "205");
  EXPECT_TRUE(renamedFields[6].starts_with("report.doc|")) << renamedFields[6];
  const auto bareFields = FieldsOf(lines[1].text);
  ASSERT_EQ(bareFields.size(), 22u);
  EXPECT_EQ(bareFields[5], "report.doc");
  EXPECT_EQ(bareFields[6], "");
}

// Uses up the daily quota with the record's mask 0x1, calling the check `DataControlDailyLimit()`
// times. The next write is refused and pending 0x10 stays for a later line.
TEST_F(DataControlLinesTest, OverTheQuotaKeepsThePendingFlags) {
  records.values[Handle()] = {0x1, u"", 0x10, false};
  for (uint32_t line = 0; line < DataControlDailyLimit(); ++line) log->Memory().CheckDataControlQuota(0x1);
  auto operation = Made(50);
  EXPECT_FALSE(WriteDataControlLine(*log, *operation));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(records.values[Handle()].pending, 0x10u);
}

// A paste whose class writes its data-control pre-line as the data-control
// operations do: its kind-300 line.
class PreLinedPaste final : public COperationInfoBase {
 public:
  // `WriteDataControlLog` returns 0 when the line was written and 0x80000000 when it was not.
  PreLinedPaste(COrlendaLog& log, uint64_t eventId) : COperationInfoBase(eventId, true, true), m_log(log) {}
  bool ShouldLogDataControl() override { return true; }
  uint32_t WriteDataControlLog() override { return WriteDataControlLine(m_log, *this) ? 0 : 0x80000000; }

 private:
  COrlendaLog& m_log;
};

// A paste gets its own kind-300 line (sub-kind 206) after its pre-line. The
// pre-line takes the record's pending changes, so the own line differs from
// it when there were any; without any it is the same line, written once,
// and the operation still counts as logged.
TEST_F(DataControlLinesTest, APasteGetsItsOwnLineAfterItsPreLine) {
  const struct Case {
    const char* name;
    uint32_t pending;
    std::vector<std::pair<std::string, std::string>> md5FlagsAndFlag2;  // fields 13 and 20 of each line
  } cases[] = {
      {"pending changes", 0x12, {{"16", "2"}, {"0", "0"}}},
      {"nothing pending", 0, {{"0", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StartDataControlLineKeys();  // no line held back from the case before
    records.values[Handle()] = {0x2, u"one;two;three;7;1;0", c.pending, false};
    Notified what;
    what.operationType = Vexo::kOperationTypeClipboardPaste;
    auto paste = VexoPtr<PreLinedPaste>::Adopt(new PreLinedPaste(*log, what.eventId));
    paste->Init(Notification(what).get(), OperationsTest::kBehaviourCode);
    paste->SetDataControlRecord(Handle(), true);
    // The 1234 in the clipboard copy is what each line's field 13 carries.
    paste->TakeClipboardCopy({1, u"C:\\Windows\\explorer.exe", 7, 8, 1234, u""});
    // Dispatching must report the paste as logged even when only the pre-line is written.
    EXPECT_TRUE(DispatchOperationLog(*log, *paste, 0));
    EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
    const auto lines = Lines();
    // Pending 0x12 gives two lines: the pre-line with "16"/"2" in fields 12 and 19, then the own
    // line with "0"/"0". Nothing pending gives one line.
    ASSERT_EQ(lines.size(), c.md5FlagsAndFlag2.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].recordType & ~kRecordTypeStampItemBit, kRecordTypeDataControl);
      const auto fields = FieldsOf(lines[i].text);
      ASSERT_EQ(fields.size(), 22u);
      ExpectFields(fields, {{0, "300"},
                            {1, "206"},
                            {12, c.md5FlagsAndFlag2[i].first},
                            {13, "1234"},
                            {19, c.md5FlagsAndFlag2[i].second}});
    }
  }
  StopDataControlLineKeys();
}

// Type 44 with only three parts in the text writes no line.
TEST_F(DataControlLinesTest, MessageLineNeedsConfidentialTexts) {
  records.values[Handle()] = {0, u"a;b;c", 0, false};
  auto operation = Made(44);
  EXPECT_FALSE(WriteDataControlMessageLine(*log, *operation));
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace LogTest
