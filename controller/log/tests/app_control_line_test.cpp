// The application-control line of an operation: its fields, the object by
// detection, the blocked-account keys, the history text, the kind-199 state
// rule; and the zero-trust test.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "controller/log/app_control_line.h"
#include "controller/log/log_accessors.h"
#include "controller/log/log_seams.h"
#include "controller/log/operation_log.h"
#include "controller/log/process_record_line.h"
#include "controller/log/stored_intrusion_line.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "host/tests/ol_event_writer.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using OperationsTest::FakeRecord;
using OperationsTest::Notified;

// A process history that knows the recent uses of every path.
class RecentUses final : public ProcessSessionSources {
 public:
  explicit RecentUses(std::list<std::u16string> uses) : m_uses(std::move(uses)) {
    m_previous = InstallProcessSessionSources(this);
  }
  ~RecentUses() override { InstallProcessSessionSources(m_previous); }
  bool HasHistory() override { return true; }
  bool CollectLastMinuteUses(std::u16string_view, std::list<std::u16string>& uses) override {
    uses = m_uses;
    return true;
  }

 private:
  std::list<std::u16string> m_uses;
  ProcessSessionSources* m_previous = nullptr;
};

class AppControlLineTest : public RecordLineTestBase {
 protected:
  static VexoPtr<COperationInfoBase> Made(uint32_t type, uint32_t detection, int32_t resultCode,
                                          uint32_t classification, uint64_t processId = OperationsTest::kAliceProcess) {
    Notified what;
    what.operationType = type;
    what.processId = processId;
    auto operation = Operation(what);
    operation->SetDetectionCode(detection);
    operation->SetClassification(classification);
    SetOperationResultCode(*operation, resultCode);
    return operation;
  }
};

TEST_F(AppControlLineTest, FieldsOfAnApplicationControlLine) {
  auto operation = Made(Vexo::kOperationTypeAppControl, 0x0135AA01, 1, 3);
  EXPECT_TRUE(WriteAppControlLine(*log, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "99;01/01/2024 00:00:00.0000000;5;TAG;03.19.00.0000;SRV;8.0.1;"
            "00000000000000000000000000000000;"
            "0000000000000000000000000000000000000000000000000000000000000000;"
            "3|WINDOWS|\\explorer.exe;0;"
            "00000000000000000000000000000000;"
            "0000000000000000000000000000000000000000000000000000000000000000;"
            "3|SYSTEMDRIVE|\\Data\\report.doc;0;01/01/1970 00:00:00;;3;20294145;1;1;;;"
            "NT_AUTHORITY\\SYSTEM;PC\\alice;0;;;0;01/01/2024 00:00:00;01/01/1970 00:00:00;12;0;"
            "2024-01-01T00:00:00.000+00:00;3;0;;;0;;0;0;1;0;;"
            "0000000000000000000000000000000000000000000000000000000000000000;"
            "0;;0;;0;0;0;"
            "0000000000000000000000000000000000000000000000000000000000000000;\n");
}

// The wide texts of the line are their UTF-8, escaped in the fields that
// escape ('%', ';' and '=' replaced after the marker), beyond ASCII too.
TEST_F(AppControlLineTest, TextFieldsAreUtf8EscapedWhereTheFieldEscapes) {
  const struct Case {
    const char* name;
    std::u16string image;
    std::u16string target;
    std::u16string commandLine;
  } cases[] = {
      {"plain ASCII", u"C:\\Windows\\explorer.exe", u"C:\\Data\\report.doc", u"explorer.exe /e"},
      {"characters to escape", u"C:\\Tools\\a;b=c%d.exe", u"C:\\Data\\x=1;y%2.doc", u"tool.exe /a=1;b%2"},
      {"beyond ASCII", u"C:\\Tools\\\u00e9t\u00e9\\\u65e5\u672c.exe", u"C:\\Data\\\u00f6l;\U0001F600.doc",
       u"\u65e5\u672c.exe /\u00e9=\u00e8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    using Vexo::Host::Testing::OLEventWriter;
    // A process creation: its record carries a command line.
    OLEventWriter record(Vexo::kOperationTypeCreateProcess, 10001, OperationsTest::kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, c.image)
        .Text(Vexo::Host::Testing::kItemTargetPath, c.target)
        .Text(Vexo::Host::Testing::kItemCommandLine, c.commandLine);
    auto notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetEventId(41);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    ASSERT_GE(static_cast<int32_t>(operation->Init(notification.get(), OperationsTest::kBehaviourCode)), 0);
    operation->SetDetectionCode(0x0135AA01);
    operation->SetClassification(3);
    SetOperationResultCode(*operation, 1);
    ASSERT_TRUE(WriteAppControlLine(*log, *operation));
    const auto fields = OnlyLine();
    ASSERT_EQ(fields.size(), 55u);
    const auto escaped = [](std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); };
    ExpectFields(fields, {{9, escaped(operation->GetCanonicalProcessPath(true))},
                          {13, escaped(operation->GetCanonicalPath())},
                          {16, escaped(c.commandLine)},
                          {24, escaped(GetOperationLogUserName(*operation, store.get()))}});
  }
}

// An access-control report names its connection in fields 37 to 44, and
// its remote side, rule and deny reason; the other lines keep the
// connection block's defaults there (see FieldsOfAnApplicationControlLine).
TEST_F(AppControlLineTest, AccessControlReportWritesItsConnection) {
  constexpr uint32_t kAccessControlCode = 0x200074;
  auto notification = Vexo::Host::NotificationObject::Make(kAccessControlCode);
  notification->SetEventId(41);
  notification->SetNumber64(u"PID", OperationsTest::kAliceProcess);
  notification->SetText(u"ProcessFullPath", u"3|WINDOWS|\\explorer.exe");
  notification->SetNumber(u"Direction", 2);
  notification->SetBytes(u"IPLocal", {10, 0, 0, 5});
  notification->SetBytes(u"IPRemote", {203, 0, 113, 7});
  notification->SetNumber(u"PortLocal", 51000);
  notification->SetNumber(u"PortRemote", 445);
  notification->SetNumber(u"ConnectionDenyReason", 9);
  notification->SetText(u"RuleID", u"rule-12");
  notification->SetText(u"RemoteMachineDeviceId", u"dev-9");
  notification->SetText(u"RemoteMachineName", u"FILE;SRV");
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
  ASSERT_GE(static_cast<int32_t>(operation->Init(notification.get(), kAccessControlCode)), 0);
  ASSERT_EQ(operation->GetEvent()->GetOperationType(), Vexo::kOperationTypeNacReport);
  // The report names no file: the line's object is given one, without which
  // the line does not pass its check.
  operation->GetEvent()->SetTargetPath(u"C:\\Data\\share.doc");
  operation->SetDetectionCode(0x0135AA01);
  operation->SetClassification(3);
  SetOperationResultCode(*operation, 1);
  ASSERT_TRUE(WriteAppControlLine(*log, *operation));
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  // The remote host escaped (22); addresses, ports, the matched session's
  // direction, the match counter, the attacker and the remote device (37 to
  // 44); the deny reason (46) and the rule (47).
  ExpectFields(fields, {{22, "[ESC]FILE%3BSRV"},
                        {37, "10.0.0.5"},
                        {38, "51000"},
                        {39, "203.0.113.7"},
                        {40, "445"},
                        {41, "2"},
                        {42, "1"},
                        {43, "1"},
                        {44, "dev-9"},
                        {46, "9"},
                        {47, "rule-12"}});
}

// The first blocked-account line of a block period leaves its fields 2 to 32
// (each after its separator) with the network-attack tracker.
TEST_F(AppControlLineTest, FirstBlockedAccountLineLeavesItsMiddleWithTheTracker) {
  const auto stored = std::make_shared<StoredIntrusionLine>();
  InstallStoredIntrusionLine(stored);
  auto blocked = Made(Vexo::kOperationTypeAppControl, kDetectionBlockedAccount, 1, 3);
  const bool written = WriteAppControlLine(*log, *blocked);
  InstallStoredIntrusionLine(nullptr);
  ASSERT_TRUE(written);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  std::string middle;
  for (size_t index = 2; index <= 32; ++index) middle += ";" + fields[index];
  std::string text;
  uint32_t recordType = 0;
  ASSERT_TRUE(stored->Read(text, recordType));
  EXPECT_EQ(text, middle);
  EXPECT_EQ(recordType, kStoredIntrusionRecordType);
}

TEST_F(AppControlLineTest, ObjectByDetection) {
  const std::string ownObject = "3|SYSTEMDRIVE|\\Data\\report.doc";
  const struct Case {
    const char* name;
    uint32_t type;
    uint32_t detection;
    uint64_t processId;
    std::string object;  // field 13
  } cases[] = {
      {"embedded script detection", Vexo::kOperationTypeAppControl, 0x0137F1B2, OperationsTest::kAliceProcess,
       "EMBEDDED_CL_SCRIPT"},
      {"command rule by the System process", Vexo::kOperationTypeAppControl, 0x01243A70, 4, "EMBEDDED_CL_SCRIPT"},
      {"script dropped, no second path", Vexo::kOperationTypeAppControl, 0x01912EA4, OperationsTest::kAliceProcess,
       "EMBEDDED_CL_SCRIPT"},
      {"script dropped on an on-access open", Vexo::kOperationTypeOpenOnAccessFile, 0x01912EA4,
       OperationsTest::kAliceProcess, ownObject},
      {"any other detection", Vexo::kOperationTypeAppControl, 0x0135AA01, OperationsTest::kAliceProcess, ownObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Made(c.type, c.detection, 1, 3, c.processId);
    WriteAppControlLine(*log, *operation);
    const auto fields = OnlyLine();
    ASSERT_EQ(fields.size(), 55u);
    EXPECT_EQ(fields[13], c.object);
  }
  // The embedded script detection's object has zero hashes, flags, size,
  // time and state.
  Vexo::Agent::ResetAgentForTesting();
  auto operation = Made(Vexo::kOperationTypeAppControl, 0x0137F1B2, 1, 3);
  WriteAppControlLine(*log, *operation);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  ExpectFields(fields, {{11, std::string(32, '0')},
                        {12, std::string(64, '0')},
                        {14, "0"},
                        {15, "01/01/1970 00:00:00"},
                        {31, "0"},
                        {32, "0"},
                        {45, std::string(64, '0')}});
}

// A command-rule detection names the second path, made canonical for the
// acting process, when that file exists; its size is the second file's.
TEST_F(AppControlLineTest, ObjectOfACommandRuleIsItsExistingSecondPath) {
  auto operation = Made(Vexo::kOperationTypeAppControl, 0x01243A70, 1, 3);
  operation->SetSecondPath(u"C:\\Data\\marked.doc", 0);
  WriteAppControlLine(*log, *operation);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  ExpectFields(fields, {{13, "3|SYSTEMDRIVE|\\Data\\marked.doc"}, {31, "6"}});
}

TEST_F(AppControlLineTest, OneLinePerBlockedAccountKey) {
  auto allowed = Made(Vexo::kOperationTypeAppControl, kDetectionBlockedAccount, 0, 3);
  auto allowedAgain = Made(Vexo::kOperationTypeAppControl, kDetectionBlockedAccount, 0, 3);
  auto blocked = Made(Vexo::kOperationTypeAppControl, kDetectionBlockedAccount, 1, 3);
  EXPECT_TRUE(WriteAppControlLine(*log, *allowed));
  EXPECT_FALSE(WriteAppControlLine(*log, *allowedAgain));
  EXPECT_TRUE(WriteAppControlLine(*log, *blocked));
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_TRUE(log->Memory().HasAppControlKey(u"PCAllow"));
  EXPECT_TRUE(log->Memory().HasAppControlKey(u"PCBlock"));
  // A lifted block erases the account's keys, named as the logon gave it
  // (the keys hold it upper-cased): its lines are written again.
  log->Memory().EraseAppControlKeysWithPrefix(u"pc");
  EXPECT_TRUE(WriteAppControlLine(*log, *allowedAgain));
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(AppControlLineTest, HistoryTextLeavesOutTextsWithAStar) {
  RecentUses uses({u"a", u"b*c", u"", u"d"});
  auto operation = Made(Vexo::kOperationTypeAppControl, 0x0135AA01, 1, 3);
  WriteAppControlLine(*log, *operation);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  EXPECT_EQ(fields[26], "YSoqZA==");  // "a**d" in Base64
}

TEST_F(AppControlLineTest, ClassifiedLineOfAZeroTrustAllowWritesStateZero) {
  FakeRecord record;
  record.state = 1;
  auto operation = Made(Vexo::kOperationTypeAppControl, 0x0135AA01, 39, 29);
  operation->SetObjectRecord(record.AsFile(), true);
  SetOperationResultCode(*operation, 39);
  WriteAppControlLine(*log, *operation);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  EXPECT_EQ(fields[0], "199");
  EXPECT_EQ(fields[32], "0");
}

// A command-rule line is classified when the operation's result code (its
// log action) is 0 and its own detection value differs from the logged
// one (a placeholder code gives way to the reason code); the reason code
// itself does not decide.
TEST_F(AppControlLineTest, CommandRuleLineIsClassifiedByTheOperationsResultCode) {
  const struct Case {
    const char* name;
    bool setResult;  // log action 0; else it stays at 26
    uint32_t reasonCode;
    bool kind199;
  } cases[] = {
      {"result 0, logged code is the reason code", true, 0x0135AA01, true},
      {"result never set (26)", false, 0x0135AA01, false},
      {"result 0, logged code is the placeholder itself", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notified what;
    what.operationType = Vexo::kOperationTypeAppControl;
    auto operation = Operation(what);
    operation->SetDetectionCode(0x00796ED8);
    operation->SetReasonCode(c.reasonCode);
    if (c.setResult) SetOperationResultCode(*operation, 0);
    EXPECT_EQ(static_cast<int32_t>(operation->GetLogAction()), c.setResult ? 0 : 26);
    // Classification 3 and result 5 answer false by themselves.
    EXPECT_EQ(IsKind199Line(operation.get(), 0x01243A70, 5, 3), c.kind199);
  }
}

// An operation that the zero-trust mode lets through gets its
// application-control line after its own line, whatever its type: a process
// creation allowed as known good (classification 29, verdict state 1, result
// 0) gets its kind-1 line and then a kind-199 line with result 39. An
// application-control operation is never selected by that test, so it keeps
// its one line.
TEST_F(AppControlLineTest, ZeroTrustFollowUpLineComesAfterTheOperationsOwnLine) {
  const struct {
    const char* name;
    uint32_t type;
    std::vector<std::string> lines;
  } cases[] = {
      {"process creation allowed by zero trust",
       Vexo::kOperationTypeCreateProcess,
       {"1;0;0;0;%%1704067200000000000;;00000000000000000000000000000000;3|WINDOWS|\\explorer.exe;0;"
        "00000000000000000000000000000000;3|SYSTEMDRIVE|\\Data\\report.doc;0;0;0;131072;;;;0;;;1;0;1;  ;0;29;0;;"
        "PC\\alice;;;NT_AUTHORITY\\SYSTEM;0;%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0\n",
        "199;01/01/2024 00:00:00.0000000;5;TAG;03.19.00.0000;SRV;8.0.1;"
        "00000000000000000000000000000000;"
        "0000000000000000000000000000000000000000000000000000000000000000;"
        "3|WINDOWS|\\explorer.exe;0;"
        "00000000000000000000000000000000;"
        "0000000000000000000000000000000000000000000000000000000000000000;"
        "3|SYSTEMDRIVE|\\Data\\report.doc;0;01/01/1970 00:00:00;;29;0;39;1;;;"
        "NT_AUTHORITY\\SYSTEM;PC\\alice;0;;;0;01/01/2024 00:00:00;01/01/1970 00:00:00;12;0;"
        "2024-01-01T00:00:00.000+00:00;3;0;;;0;;0;0;1;0;;"
        "0000000000000000000000000000000000000000000000000000000000000000;"
        "0;;0;;0;0;0;"
        "0000000000000000000000000000000000000000000000000000000000000000;\n"}},
      // Result and record state as the application-control operation has them.
      {"application control",
       Vexo::kOperationTypeAppControl,
       {"199;01/01/2024 00:00:00.0000000;5;TAG;03.19.00.0000;SRV;8.0.1;"
        "00000000000000000000000000000000;"
        "0000000000000000000000000000000000000000000000000000000000000000;"
        "3|WINDOWS|\\explorer.exe;0;"
        "00000000000000000000000000000000;"
        "0000000000000000000000000000000000000000000000000000000000000000;"
        "3|SYSTEMDRIVE|\\Data\\report.doc;0;01/01/1970 00:00:00;;29;0;0;1;;;"
        "NT_AUTHORITY\\SYSTEM;PC\\alice;0;;;0;01/01/2024 00:00:00;01/01/1970 00:00:00;12;1;"
        "2024-01-01T00:00:00.000+00:00;3;0;;;0;;0;0;1;0;;"
        "0000000000000000000000000000000000000000000000000000000000000000;"
        "0;;0;;0;0;0;"
        "0000000000000000000000000000000000000000000000000000000000000000;\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    FakeRecord record;
    record.state = 1;
    auto operation = Made(c.type, 0, 0, 29);
    operation->SetObjectRecord(record.AsFile(), true);
    SetOperationResultCode(*operation, 0);  // takes the record's state
    LogOperation(operation.get());
    std::vector<std::string> texts;
    for (const auto& line : Lines()) texts.push_back(line.text);
    EXPECT_EQ(texts, c.lines);
  }
}

TEST_F(AppControlLineTest, ZeroTrust) {
  const struct Case {
    const char* name;
    uint32_t type;
    int32_t resultCode;
    uint32_t classification;
    uint8_t state;
    bool answer;
    int32_t resultAfter;
  } cases[] = {
      {"application control is not selected", Vexo::kOperationTypeAppControl, 0, 29, 1, false, 0},
      {"known good of the zero-trust class is allowed", Vexo::kOperationTypeCreateProcess, 0, 29, 1, true, 39},
      {"state 2 is not allowed", Vexo::kOperationTypeCreateProcess, 0, 29, 2, false, 0},
      {"another class is not allowed", Vexo::kOperationTypeCreateProcess, 0, 3, 1, false, 0},
      {"an unlisted result without flags gets its line unchanged", Vexo::kOperationTypeCreateProcess, 5, 29, 1, true,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecord record;
    record.state = c.state;
    auto operation = Made(c.type, 0, c.resultCode, c.classification);
    operation->SetObjectRecord(record.AsFile(), true);
    SetOperationResultCode(*operation, c.resultCode);
    EXPECT_EQ(IsAllowedByZeroTrust(*operation), c.answer);
    EXPECT_EQ(static_cast<int32_t>(operation->GetLogAction()), c.resultAfter);
  }
}

}  // namespace
}  // namespace LogTest
