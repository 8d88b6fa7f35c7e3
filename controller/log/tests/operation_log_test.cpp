// The hand-over of operations to the log writers: the logging switch, the
// kind-1 line of a first logging with the scope committed, the re-log road
// by line kind with its record type and committed state.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/event_log_map.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/operation_log.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using OperationsTest::Notified;

class OperationLogTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Agent::ResetAgentForTesting();
    VersionFlagCache::ResetForTesting();
    InstallLogObject(log.get());
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    VersionFlagCache::ResetForTesting();
    Vexo::Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  static VexoPtr<COperationInfoBase> Made(uint32_t type) {
    Notified what;
    what.operationType = type;
    return Operation(what);
  }

  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  ConfigHooks hooks{store.get()};
  std::unique_ptr<COrlendaLog> log = CreateLogObject(false, AgentSink());
};

TEST_F(OperationLogTest, FirstLoggingWritesTheKindOneLineAndCommitsTheScope) {
  auto operation = Made(Vexo::kOperationTypePeCreated);
  ASSERT_NE(operation->GetEvent(), nullptr);
  EXPECT_EQ(LogOperation(operation.get()), 1);
  const auto lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 1u);
  // The host's time service stamps operations from the stamp item (code 1).
  EXPECT_EQ(lines[0].recordType, kRecordTypeEvent + kRecordTypeStampItemBit);
  EXPECT_TRUE(lines[0].text.starts_with("1;1;")) << lines[0].text;
  EXPECT_TRUE(ValidateLogLine(lines[0].text.substr(0, lines[0].text.size() - 1))) << lines[0].text;
  EXPECT_EQ(std::count(lines[0].text.begin(), lines[0].text.end(), ';'), 42) << lines[0].text;
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
}

// Types with a first-time writer of their own and the decoy and pattern
// detections write no kind-1 line; every other type does.
TEST_F(OperationLogTest, OnlyTypesWithoutAWriterOfTheirOwnWriteTheKindOneLine) {
  const struct {
    uint32_t type;
    bool kindOneLine;
  } cases[] = {{16, false}, {24, false}, {73, false}, {209, false}, {65, false}, {67, false},         {90, false},
               {95, false}, {96, false}, {97, false}, {1, true},    {23, true},  {94 + 2 * 100, true}};
  for (const auto& c : cases) {
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Made(c.type);
    LogOperation(operation.get());
    const auto lines = Vexo::Agent::ReceivedLines();
    const auto kindOne = std::count_if(lines.begin(), lines.end(), [](const Vexo::Agent::ReceivedLine& line) {
      return line.text.starts_with("1;");
    });
    EXPECT_EQ(kindOne, c.kindOneLine ? 1 : 0) << c.type;
  }
}

// An operation of the paste type whose class has a data-control pre-line.
class PreLinePaste final : public COperationInfoBase {
 public:
  using COperationInfoBase::COperationInfoBase;
  bool ShouldLogDataControl() override { return true; }
  uint32_t WriteDataControlLog() override {
    ++preLines;
    return 0;
  }
  int preLines = 0;
};

// A clipboard paste is written as its kind-300 line (sub-kind 206, the
// copy's size), with the data-control record type; an operation that wrote
// a data-control pre-line gets its own line as well.
TEST_F(OperationLogTest, ClipboardPasteWritesItsDataControlLineAfterAnyPreLine) {
  Notified what;
  what.operationType = Vexo::kOperationTypeClipboardPaste;
  what.target = u"C:\\Data\\notes.txt";
  auto paste = Operation(what);
  paste->TakeClipboardCopy({1, u"C:\\Windows\\explorer.exe", 7, 8, 1234, u"one;two;three;7;1;0"});
  EXPECT_EQ(LogOperation(paste.get()), 1);
  auto lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, kRecordTypeDataControl + kRecordTypeStampItemBit);
  EXPECT_EQ(lines[0].text,
            "300;206;%%1704067200000000000;00000000000000000000000000000000;C:\\Windows\\explorer.exe;C:\\Data;"
            "notes.txt;00000000000000000000000000000000;3;;;;0;1234;0;0;PC\\alice;0;0;0;"
            "%%2024-01-01T00:00:00.000+00:00;1\n");
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");

  Vexo::Agent::ResetAgentForTesting();
  auto preLined = VexoPtr<PreLinePaste>::Adopt(new PreLinePaste(what.eventId, true, true));
  preLined->Init(Notification(what).get(), OperationsTest::kBehaviourCode);
  preLined->TakeClipboardCopy({1, u"C:\\Windows\\explorer.exe", 7, 8, 1234, u"one;two;three;7;1;0"});
  EXPECT_EQ(LogOperation(preLined.get()), 1);
  EXPECT_EQ(preLined->preLines, 1);
  const auto own = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].recordType & ~kRecordTypeStampItemBit, kRecordTypeDataControl);
  // The same fields as the first paste's line between the time fields.
  const auto untimed = [](const std::string& text) {
    const size_t from = text.find(';', std::string("300;206;").size());
    const size_t to = text.rfind(';', text.rfind(';') - 1);
    return text.substr(from, to - from);
  };
  EXPECT_TRUE(own[0].text.starts_with("300;206;")) << own[0].text;
  EXPECT_EQ(untimed(own[0].text), untimed(lines[0].text));
}

TEST_F(OperationLogTest, LoggingSwitchOffOrNoLogObjectWritesNothing) {
  auto operation = Made(Vexo::kOperationTypePeCreated);
  store->Set<bool>(0x01012055, false);
  EXPECT_EQ(LogOperation(operation.get()), 0);
  InstallLogObject(nullptr);
  store->Set<bool>(0x01012055, true);
  EXPECT_EQ(LogOperation(operation.get()), 0);
  EXPECT_EQ(LogOperation(nullptr), 0);
  EXPECT_TRUE(Vexo::Agent::ReceivedLines().empty());
  EXPECT_EQ(services.eventLog.back(), "pending 41");  // nothing committed
}

TEST_F(OperationLogTest, RelogWritesThroughTheKindsWriterAndCommits) {
  auto creation = Made(Vexo::kOperationTypeCreateProcess);
  EXPECT_TRUE(OperationToLineKind(kRecordTypeRelog, *creation));
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
  const auto lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, kRecordTypeRelog + kRecordTypeStampItemBit);
  EXPECT_TRUE(lines[0].text.starts_with("1;0;")) << lines[0].text;
  // Field 34 (from 1) of a re-logged line is always 2, and the decoration
  // fields follow the time-source code.
  std::vector<std::string> fields;
  size_t start = 0;
  const std::string text = lines[0].text.substr(0, lines[0].text.size() - 1);
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  fields.push_back(text.substr(start));
  ASSERT_EQ(fields.size(), 43u);
  EXPECT_EQ(fields[33], "2");
  EXPECT_EQ(fields[35], "1");                     // time-source code
  EXPECT_EQ(fields[36] + ";" + fields[37], ";");  // no stored decoration
  EXPECT_EQ(fields[38], "0");                     // decoration flag

  auto ending = Made(Vexo::kOperationTypeEndProcess);
  EXPECT_FALSE(OperationToLineKind(kRecordTypeRelog, *ending));
  EXPECT_EQ(services.eventLog.back(), "not logged 41 scope");
  EXPECT_EQ(Vexo::Agent::ReceivedLines().size(), 1u);
}

TEST_F(OperationLogTest, NotWrittenEventWithADecorationIsWrittenAgainWithIt) {
  OpenEventLogMapUse();
  auto creation = Made(Vexo::kOperationTypeCreateProcess);
  EnterPendingEventLog(41);
  MarkEventNotLogged(41);
  // No decoration: nothing.
  EXPECT_FALSE(RelogEventWithDecoration(*creation, 41));
  EXPECT_EQ(StoreEventDecoration(41, "T1059;Command line"), 0u);
  EXPECT_TRUE(RelogEventWithDecoration(*creation, 41));
  const auto lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, kRecordTypeRelog + kRecordTypeStampItemBit);
  CloseEventLogMapUse();
  ClearEventDecorationsForTesting();
}

TEST(OperationLineKinds, TypesMapToTheirLineKinds) {
  const std::pair<uint32_t, int32_t> cases[] = {{0, 1},   {203, 1}, {41, 42},  {38, -1},  {55, 45},
                                                {60, 46}, {74, 48}, {205, 27}, {212, -1}, {16, 14}};
  for (const auto& [type, kind] : cases) EXPECT_EQ(LineKindOfOperationType(type), kind) << type;
}

}  // namespace
}  // namespace LogTest
