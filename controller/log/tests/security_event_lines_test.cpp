// The kind-15 hosts-file, kind-41 IOC, kind-53 intrusion-report and kind-51
// blocked-URL lines: their fields against lines written out by hand, the
// re-log form of kind 15, the exclusion and store tests, and the blocked
// URL's merge with the store's flush.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/log_accessors.h"
#include "controller/log/log_line.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/merge_records.h"
#include "controller/log/operation_log.h"
#include "controller/log/security_event_lines.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// The escaped canonical process path of every staged operation.
constexpr char kPath[] = "[ESC]3|PROGRAMFILES|\\Tools\\t%3B1.exe";
// The process MD5 text that the staged operations carry into their lines; the flush test sets it
// on its record directly.
constexpr char kMd5[] = "0123456789abcdef0123456789abcdef";

// Adds nothing of its own: the log, the settings store, Staged, Expand, Lines and OnlyLineText all
// come from StagedLineTestBase.
class SecurityEventLinesTest : public StagedLineTestBase {};

// The decoration text is put into the line as it stands, its own separator included, so it fills
// two fields and the flag follows it: ";" with flag 0 gives ";;0", and "first;second" with flag 2
// gives "first;second;2".
TEST_F(SecurityEventLinesTest, HostsModifiedLines) {
  struct Case {
    const char* name;
    bool relog;
    std::u16string decoration;
    uint32_t decorationFlag;
    uint32_t recordType;
    std::string expected;
  };
  const Case cases[] = {
      {"first time", false, u";", 0, kRecordTypeEvent,
       std::string("15;{T};1081;") + kMd5 + ";" + kPath + ";PC\\alice;{D};;;0;0;3;77\n"},
      {"again without decoration", true, u";", 0, kRecordTypeRelog,
       std::string("15;{T};1081;") + kMd5 + ";" + kPath + ";PC\\alice;{D};;;0;0;3;77\n"},
      {"again with decoration", true, u"first;second", 2, kRecordTypeRelog,
       std::string("15;{T};1081;") + kMd5 + ";" + kPath + ";PC\\alice;{D};first;second;2;0;3;77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Staged(Vexo::kOperationTypeHostsModified, {});
    operation->decoration = c.decoration;
    operation->decorationFlag = c.decorationFlag;
    const bool sent =
        c.relog ? RelogHostsModifiedLine(*log, c.recordType, *operation) : WriteHostsModifiedLine(*log, *operation);
    EXPECT_TRUE(sent);
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
    ASSERT_EQ(Lines().size(), 1u);
    // The stamp-item bit may be set on the stored record type, so only the remaining bits are
    // compared with the expected type.
    EXPECT_EQ(Lines()[0].recordType & ~kRecordTypeStampItemBit, c.recordType);
  }
}

// Clearing both the operation's canonical path and the event's path leaves no process path for the
// line.
TEST_F(SecurityEventLinesTest, HostsModifiedLineWithoutProcessPathIsRejected) {
  auto operation = Staged(Vexo::kOperationTypeHostsModified, {});
  operation->SetCanonicalProcessPath(u"");
  // The test machine canonizes no image: the path stays empty.
  operation->Event().SetPath(u"");
  EXPECT_FALSE(WriteHostsModifiedLine(*log, *operation));
  // The refusal still leaves exactly one line, a kind-60 line, instead of the kind-15 line.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text.substr(0, 3), "60;");
}

TEST_F(SecurityEventLinesTest, IocMatchLine) {
  // Store item 0x04009701 supplies the "MACHINE-7" field that follows the "0" in the kind-41 line.
  store->Set<std::u16string>(0x04009701, u"MACHINE-7");
  StagedValues values;
  values.iocMatch = u"ioc;match";
  auto operation = Staged(Vexo::kOperationTypeIocMatch, values);
  EXPECT_TRUE(WriteIocMatchLine(*log, *operation));
  // The IOC text is written as it is, not escaped.
  EXPECT_EQ(OnlyLineText(), Expand(*operation, "41;{T};ioc;match;0;MACHINE-7;PC\\alice;{D}\n"));
}

TEST_F(SecurityEventLinesTest, IdsReportLines) {
  struct Case {
    uint32_t action;
    const char* blocked;
  };
  // Only action 4 gives "1" in the blocked field; actions 3 and 0 both give "0".
  for (const Case& c : {Case{4, "1"}, Case{3, "0"}, Case{0, "0"}}) {
    SCOPED_TRACE(c.action);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    values.matchCounter = 12;
    values.action = c.action;
    values.sourceAddress = u"10.1.2.3";
    values.destinationAddress = u"10.1.2.4";
    values.sourcePort = 49152;
    values.destinationPort = 445;
    values.sourceMac = u"00-11-22-33-44-55";
    values.destinationMac = u"66-77-88-99-AA-BB";
    values.transportProtocol = 6;
    values.attackType = 9;
    values.subAttackType = 2;
    auto operation = Staged(Vexo::kOperationTypeIdsReport, values);
    EXPECT_TRUE(WriteIdsReportLine(*log, *operation));
    const std::string line = OnlyLineText();
    EXPECT_EQ(line, Expand(*operation, std::string("53;{T};2;64;12;") + c.blocked +
                                           ";;33;7;123;10.1.2.3;10.1.2.4;49152;445;00-11-22-33-44-55;"
                                           "66-77-88-99-AA-BB;6;9;2;43218716;{D};\n"));
    // The line ends in a separator, so the count also includes the empty field after it.
    EXPECT_EQ(FieldsOf(line).size(), 23u);
  }
}

// The expected line shows where each value lands: result code 2 comes before the user,
// classification 3 after it, then malware type 5 and category 17.
TEST_F(SecurityEventLinesTest, BlockedUrlLineOfAnOperation) {
  StagedValues values;
  values.url = u"http://bad.example/a;b%c";
  values.malwareType = 5;
  values.urlCategory = 17;
  auto operation = Staged(Vexo::kOperationTypeBlockUrl, values);
  operation->SetClassification(3);
  SetOperationResultCode(*operation, 2);
  EXPECT_TRUE(LogBlockedUrl(*log, *operation));
  // The URL holds ';' and '%', which would break the line's fields, so the line carries it
  // base64-encoded.
  const std::string url64 = Base64EncodeString("http://bad.example/a;b%c");
  EXPECT_EQ(OnlyLineText(), Expand(*operation, "51;{T};" + url64 + ";" + kMd5 + ";" + kPath +
                                                   ";1081;32;8192;2;PC\\alice;3;1;5;17;{D};0;3;77;1;1\n"));
}

// A record from the store's flush has no operation, so its log time comes from the clock when the
// line is written rather than from an event.
TEST_F(SecurityEventLinesTest, BlockedUrlLineOfTheFlushCarriesTheCurrentTime) {
  BlockedUrlRecord record;
  record.url = "http://x/";
  record.processMd5 = kMd5;
  record.processPath = "p";
  record.processUid = 9;
  record.userName = "u";
  record.treeId = 4;
  record.sessionShortId = 5;
  record.historyValue = 6;
  std::string logTime;
  std::string isoTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, LogConfigService().get());
  EXPECT_TRUE(WriteBlockedUrlLine(*log, record, nullptr));
  // The log time is the clock's next stamp: its own field is taken as sent.
  const std::string line = OnlyLineText();
  const std::vector<std::string> fields = FieldsOf(line);
  ASSERT_GT(fields.size(), 1u);
  // The clock moves between this reading and the writer's own, so only the first 19 characters are
  // compared and the rest of field 1 is taken from the line itself.
  EXPECT_EQ(fields[1].substr(0, 19), logTime.substr(0, 19));
  // The record's uid, user, tree id, short session id and history value appear in their fields;
  // the fields it leaves unset are written as 0.
  EXPECT_EQ(line, "51;" + fields[1] + ";" + Base64EncodeString("http://x/") + ";" + kMd5 + ";p;9;32;8192;0;u;0;1;0;0;" +
                      isoTime + ";" + std::to_string(code) + ";4;5;6;1;1\n");
}

TEST_F(SecurityEventLinesTest, RepeatedBlockedUrlIsLeftToTheStore) {
  // A real CLogStore replaces the test store, because the repeat check belongs to the store.
  log->SetStore(std::make_unique<CLogStore>(log.get()));
  StagedValues values;
  values.url = u"http://bad.example/";
  auto first = Staged(Vexo::kOperationTypeBlockUrl, values, 41);
  // The two operations share a URL and differ only in the third argument, 41 against 42.
  auto repeat = Staged(Vexo::kOperationTypeBlockUrl, values, 42);
  EXPECT_TRUE(LogBlockedUrl(*log, *first));
  // The repeat returns false and writes no second line, so the store is left to merge it.
  EXPECT_FALSE(LogBlockedUrl(*log, *repeat));
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(SecurityEventLinesTest, NoBlockedUrlLineInSwitchModeTwo) {
  // Store item 0x04026010 set to 2 stops the blocked-URL line entirely: the call returns false and
  // nothing is written.
  store->Set<uint32_t>(0x04026010, 2);
  StagedValues values;
  values.url = u"http://bad.example/";
  auto operation = Staged(Vexo::kOperationTypeBlockUrl, values);
  EXPECT_FALSE(LogBlockedUrl(*log, *operation));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SecurityEventLinesTest, DispatcherWritesEachKind) {
  // A kind-41 line with an empty field is rejected by the road's check.
  store->Set<std::u16string>(0x04009701, u"MACHINE-7");
  const struct Case {
    uint32_t type;
    const char* kind;
  } cases[] = {{Vexo::kOperationTypeHostsModified, "15"},
               {Vexo::kOperationTypeIocMatch, "41"},
               {Vexo::kOperationTypeIdsReport, "53"},
               {Vexo::kOperationTypeBlockUrl, "51"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Vexo::Agent::ResetAgentForTesting();
    // Every operation gets both a URL and an IOC text, so each kind has the input it needs,
    // whichever type is dispatched.
    StagedValues values;
    values.url = u"http://bad.example/";
    values.iocMatch = u"ioc";
    auto operation = Staged(c.type, values);
    EXPECT_TRUE(DispatchOperationLog(*log, *operation, 0));
    ASSERT_FALSE(Lines().empty());
    // Only the first field of the first line is checked, which shows how the dispatcher routes
    // each operation type.
    EXPECT_EQ(FieldsOf(Lines()[0].text)[0], c.kind);
  }
}

TEST_F(SecurityEventLinesTest, HostsModifiedLineAgainThroughTheLineKind) {
  auto operation = Staged(Vexo::kOperationTypeHostsModified, {});
  operation->decoration = u"d1;d2";
  // Passing the re-log record type sends the hosts operation to its re-log form; the decoration
  // "d1;d2", with the default flag 0, fills the group as "d1;d2;0".
  EXPECT_TRUE(OperationToLineKind(kRecordTypeRelog, *operation));
  EXPECT_EQ(OnlyLineText(),
            Expand(*operation, std::string("15;{T};1081;") + kMd5 + ";" + kPath + ";PC\\alice;{D};d1;d2;0;0;3;77\n"));
}

}  // namespace
}  // namespace LogTest
