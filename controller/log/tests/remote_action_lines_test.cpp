// The remote-action lines of a remediation and the connection-process line
// of a merged network record, both in the kind-99/199 layout.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/log/log_line.h"
#include "controller/log/log_records.h"
#include "controller/log/log_seams.h"
#include "controller/log/remote_action_lines.h"
#include "controller/util/text/text_encoding.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// Notification code used both to build the remediation's notification and to initialise the
// operation from it, so both sides of the operation carry the same code.
constexpr uint32_t kRemoteActionRemediationCode = 0x100030;

// Builds on the record-line fixture, so every test writes through the installed log object and
// reads back only the lines the agent's sink received since the last agent reset.
class RemoteActionLinesTest : public RecordLineTestBase {
 protected:
  // The event id 77 is set on the notification and given to the operation as well, so the two
  // agree. ActionID selects the action, ProcessPID 0 means no acting process, and Result is always
  // 0.
  static VexoPtr<COperationInfoBase> Remediation(uint32_t actionId, uint32_t processId) {
    auto notification = Vexo::Host::NotificationObject::Make(kRemoteActionRemediationCode);
    notification->SetEventId(77);
    notification->SetNumber(u"ActionID", actionId);
    notification->SetNumber(u"ProcessPID", processId);
    notification->SetNumber(u"Result", 0);
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(77, true, true));
    operation->Init(notification.get(), kRemoteActionRemediationCode);
    return operation;
  }
};

// Action ids 0 to 7 index this table in order. Action 7 is the only one mapped to -1, and it is
// the action the UnknownActionWritesNothing test expects to produce no line.
TEST_F(RemoteActionLinesTest, ResultCodeByActionId) {
  const int32_t expected[] = {34, 36, 13, 7, 10, 35, 40, -1};
  for (int32_t action = 0; action < 8; ++action) EXPECT_EQ(RemoteActionResultCode(action), expected[action]);
}

// With process id 0, the fixed remote-action MD5, BLAKE2s and name fill both the process fields (7
// to 9) and the object fields (11 to 13). Field 19 is 34, which the table above gives for action
// 0.
TEST_F(RemoteActionLinesTest, ActionWithoutAProcessUsesThePseudoProcessAndObject) {
  auto operation = Remediation(0, 0);
  WriteRemoteActionLines(*log, *operation);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  const std::string md5 = Utf16ToUtf8(kRemoteActionMd5);
  const std::string blake2s = Utf16ToUtf8(kRemoteActionBlake2s);
  ExpectFields(fields, {{0, "99"},
                        {7, md5},
                        {8, blake2s},
                        {9, "3|XDR Remote Action"},
                        {11, md5},
                        {12, blake2s},
                        {13, "3|XDR Remote Action"},
                        {17, "25"},
                        {18, "0"},
                        {19, "34"},
                        {35, "0"}});
}

// Action 7 maps to result code -1, and the expected outcome is no line at all.
TEST_F(RemoteActionLinesTest, UnknownActionWritesNothing) {
  auto operation = Remediation(7, 0);
  WriteRemoteActionLines(*log, *operation);
  EXPECT_TRUE(Lines().empty());
}

// The 40-byte value is repacked into a 28-byte record that starts with its own length, 28. The two
// bytes at offset 8 move to offset 4, the byte at 16 moves to 8, and the 16 bytes at 20 to 35 move
// to 12 to 27. The expected text is the Base64 of that record.
TEST_F(RemoteActionLinesTest, InfoDiscardRecord) {
  std::array<uint8_t, 40> value{};
  value[8] = 0x34;
  value[9] = 0x12;
  value[16] = 7;
  for (int index = 0; index < 16; ++index) value[20 + index] = static_cast<uint8_t>(0xA0 + index);
  std::array<uint8_t, 28> record{};
  record[0] = 28;
  record[4] = 0x34;
  record[5] = 0x12;
  record[8] = 7;
  for (int index = 0; index < 16; ++index) record[12 + index] = static_cast<uint8_t>(0xA0 + index);
  EXPECT_EQ(InfoDiscardRecordText(value), Base64Encode(record.data(), 28));
}

// A history that knows one process by its uid.
class RemoteActionHistory final : public ProcessSessionSources {
 public:
  // Only the uid, process id, image path and user carry values; the thread, session, tree and
  // start-time answers are 0 and there is no related process.
  class Process final : public SessionProcess {
   public:
    uint32_t ThreadValue(uint32_t) override { return 0; }
    uint32_t SessionId() override { return 0; }
    uint32_t TreeId() override { return 0; }
    std::unique_ptr<SessionProcess> Related() override { return nullptr; }
    uint64_t Uid() override { return 0x5000; }
    uint64_t StartTime() override { return 0; }
    uint32_t ProcessId() override { return 4321; }
    std::u16string ImagePath() override { return u"C:\\Tools\\evil.exe"; }
    std::u16string UserText() override { return u"WS-0107\\eve"; }
  };
  // Installs itself on construction and puts back the previous sources on destruction, so the
  // history applies only while the object lives.
  RemoteActionHistory() { m_previous = InstallProcessSessionSources(this); }
  ~RemoteActionHistory() override { InstallProcessSessionSources(m_previous); }
  bool HasHistory() override { return true; }
  // Only uid 0x5000 is known; any other uid finds no process.
  std::unique_ptr<SessionProcess> ProcessByUid(uint64_t uid) override {
    return uid == 0x5000 ? std::make_unique<Process>() : nullptr;
  }

 private:
  ProcessSessionSources* m_previous = nullptr;
};

TEST_F(RemoteActionLinesTest, ObjectProcessOfTheHistory) {
  struct Case {
    const char* name;
    uint64_t uid;
    std::u16string objectPath;
    std::u16string expectedPath;
    bool historyUser;
  };
  const Case cases[] = {
      // The history's image fills an empty object path; its user is taken.
      {"known uid, no object", 0x5000, u"", u"C:\\Tools\\evil.exe", true},
      {"known uid, an object", 0x5000, u"C:\\Data\\a.txt", u"C:\\Data\\a.txt", true},
      {"unknown uid", 0x6000, u"C:\\Data\\a.txt", u"C:\\Data\\a.txt", false},
  };
  // Declared before the loop, so one installation serves every case and is undone when the test
  // ends.
  RemoteActionHistory history;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = Remediation(0, 0);
    ProcessLogRecord record;
    record.objectProcessUid = c.uid;
    record.objectPath = c.objectPath;
    BuildRemoteActionRecord(*operation, record);
    EXPECT_EQ(Utf16ToUtf8(record.objectPath), Utf16ToUtf8(c.expectedPath));
    // For the unknown uid the test only requires that the user is not the history's; what the user
    // becomes instead is not checked.
    if (c.historyUser) {
      EXPECT_EQ(Utf16ToUtf8(record.user), "WS-0107\\eve");
    } else {
      EXPECT_NE(Utf16ToUtf8(record.user), "WS-0107\\eve");
    }
  }
}

// Kind 53 with rule type 3 is the only case that yields a kind-199 line; rule type 1, or kind 90
// even with rule type 3, yields 99.
TEST_F(RemoteActionLinesTest, ConnectionProcessLineByRecord) {
  const struct Case {
    const char* name;
    uint32_t kind;
    uint32_t ruleType;
    const char* lineKind;
  } cases[] = {
      {"DPIF match of rule type 1", 53, 1, "99"},
      {"DPIF match of rule type 3", 53, 3, "199"},
      {"access-control report", 90, 3, "99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent is reset for each case so that Lines holds only this case's line.
    Vexo::Agent::ResetAgentForTesting();
    NetworkLogRecord record;
    record.operationKind = c.kind;
    record.dpifRuleType = c.ruleType;
    record.destinationAddress = u"10.0.0.1";
    record.remotePort = 443;
    record.sourceAddress = u"10.0.0.2";
    record.localPort = 5000;
    record.matchCounter = 3;
    EXPECT_TRUE(WriteConnectionProcessLine(*log, record));
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto fields = FieldsOf(lines[0].text);
    ASSERT_EQ(fields.size(), 55u);
    // The destination address appears in both field 21 and field 37. Field 30 is time 0 shown as
    // 01/01/1970, because the record sets no time.
    ExpectFields(fields, {{0, c.lineKind},
                          {9, ""},
                          {10, "0"},
                          {14, "0"},
                          {15, ""},
                          {16, ""},
                          {21, "10.0.0.1"},
                          {30, "01/01/1970 00:00:00"},
                          {31, "0"},
                          {32, "0"},
                          {37, "10.0.0.1"},
                          {38, "443"},
                          {39, "10.0.0.2"},
                          {40, "5000"},
                          {42, "3"}});
  }
}

}  // namespace
}  // namespace LogTest
