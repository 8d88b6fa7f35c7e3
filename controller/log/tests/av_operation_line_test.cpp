// The anti-malware operation line: a kind-1 line of sub-kind 1 naming the
// process that wrote the operation's file, or the System process; nothing
// for an operation without either.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/av_operation_line.h"
#include "controller/log/log_line.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

class AvOperationLineTest : public StagedLineTestBase {};

TEST_F(AvOperationLineTest, SourceProcessLines) {
  struct Case {
    const char* name;
    uint64_t eventProcess;
    std::u16string sourcePath;
    uint64_t sourceKey;
    int32_t response;
    bool written;
    ExpectedFields expected;
  };
  const std::string zeros(32, '0');
  const Case cases[] = {
      // A writer found for the file: its image's MD5 (zeros: it cannot be
      // hashed), its uid; no answer was given, so field 20 is empty.
      {"source process",
       StagedOperation::kProcess,
       u"C:\\Tools\\writer.exe",
       0x99,
       -1,
       true,
       // clang-format off
       {{0, "1"}, {1, "1"}, {2, "1"}, {3, "0"}, {5, ""}, {6, zeros}, {8, "1153"},
        {9, "fedcba9876543210fedcba9876543210"}, {11, "0"}, {12, "0"}, {17, ""}, {18, ""}, {19, ""},
        {20, ""}, {21, "0"}, {23, "1"}, {27, "0"}, {29, "PC\\alice"}, {33, "0"}, {36, ""}, {37, ""}, {38, "0"},
        {39, "0"}, {40, "3"}, {41, "77"}, {42, "0"}}},
      // clang-format on
      // An answered operation writes its response.
      {"answered", StagedOperation::kProcess, u"C:\\Tools\\writer.exe", 0x99, 0, true, {{20, "0"}}},
      // The System process gets a line without a source: no MD5, its
      // pseudo-path and the uid of key 4.
      {"system process", 4, u"", 0, -1, true, {{6, ""}, {7, "0|SYSTEM"}, {8, "1004"}}},
      // A path without a key names no process.
      {"source without key", StagedOperation::kProcess, u"C:\\Tools\\writer.exe", 0, -1, false, {}},
      {"no source", StagedOperation::kProcess, u"", 0, -1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Staged(Vexo::kOperationTypePeModified, StagedValues{});
    operation->Event().SetProcessKey(c.eventProcess);
    operation->SetObjectMd5Text(u"fedcba9876543210fedcba9876543210");
    operation->SetWriter(c.sourcePath, c.sourceKey);
    if (c.response != -1) operation->SetResponse(1, c.response, 0);
    WriteAvOperationLine(*log, 0x66C, *operation);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (!c.written) continue;
    // Always 0x666, whatever record type the caller named.
    EXPECT_EQ(lines[0].recordType & ~kRecordTypeStampItemBit, kRecordTypeEvent);
    const auto fields = FieldsOf(lines[0].text);
    EXPECT_EQ(fields.size(), 43u);
    ExpectFields(fields, c.expected);
  }
}

TEST_F(AvOperationLineTest, RecordStateAndDetection) {
  struct Case {
    const char* name;
    uint8_t state;
    uint32_t status;
    ExpectedFields expected;
  };
  // Field 3 is the record's status word (15 and more print 0), not its class.
  const Case cases[] = {
      // Without a detection, a known-bad record state writes 21944604.
      {"state 3", 3, 14, {{3, "14"}, {21, "3"}, {27, "21944604"}}},
      {"state 2", 2, 15, {{3, "0"}, {21, "2"}, {27, "0"}}},
      {"state 2, status 4", 2, 4, {{3, "4"}, {21, "2"}, {27, "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    OperationsTest::FakeRecord record;
    record.state = c.state;
    record.status = c.status;
    record.recordClass = 7;
    auto operation = Staged(Vexo::kOperationTypePeModified, StagedValues{});
    operation->SetObjectRecord(record.AsFile(), true);
    operation->SetWriter(u"C:\\Tools\\writer.exe", 0x99);
    WriteAvOperationLine(*log, kRecordTypeEvent, *operation);
    ExpectFields(OnlyLine(), c.expected);
    operation->SetObjectRecord(nullptr, false);
  }
}

}  // namespace
}  // namespace LogTest
