// The response line (kind 50) of an operation answered at once, its
// response class, and the analysis line (kind 25).
#include <gtest/gtest.h>

#include <string>

#include "controller/log/log_accessors.h"
#include "controller/log/log_line.h"
#include "controller/log/response_lines.h"
#include "controller/util/text/text_encoding.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using OperationsTest::FakeRecord;
using OperationsTest::Notified;

class ResponseLinesTest : public RecordLineTestBase {
 protected:
  static VexoPtr<COperationInfoBase> Made(uint32_t classification, uint32_t detection) {
    Notified what;
    what.operationType = 1;
    auto operation = Operation(what);
    operation->SetClassification(classification);
    operation->SetDetectionCode(detection);
    return operation;
  }
};

TEST_F(ResponseLinesTest, ResponseClass) {
  const struct Case {
    const char* name;
    uint32_t classification;
    uint32_t detection;
    bool withRecord;
    uint8_t state;
    uint8_t responseAction;
    int32_t expected;
  } cases[] = {
      {"class 3, no detection, no record", 3, 0, false, 0, 0, 3},
      {"class 3, command rule without path record", 3, 0x01243A70, false, 0, 0, 3},
      {"class 3, 0x1243A6F", 3, 0x01243A6F, false, 0, 0, 2},
      {"class 3, 0x1243A72", 3, 0x01243A72, false, 0, 0, 1},
      {"class 3, other", 3, 0x0135AA01, false, 0, 0, 3},
      {"class 5", 5, 0, false, 2, 0, 0},
      {"class 10", 10, 0, false, 2, 0, 3},
      {"class 12, action 7", 12, 0, false, 0, 7, 4},
      {"class 12, action 5", 12, 0, false, 0, 5, -1},
      {"class 16, listed detection", 16, 0x01945181, true, 0, 0, 4},
      {"class 16, listed detection, state 2", 16, 0x01945181, true, 2, 0, 0},
      {"class 16, no record", 16, 0, false, 0, 0, 1},
      {"other class", 7, 0, true, 1, 0, -1},
      {"other class, state 6", 7, 0, true, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecord record;
    record.state = c.state;
    auto operation = Made(c.classification, c.detection);
    if (c.withRecord) operation->SetObjectRecord(record.AsFile(), true);
    operation->SetResponse(c.responseAction, 0, 0);
    EXPECT_EQ(ResponseClass(*operation), c.expected);
  }
}

TEST_F(ResponseLinesTest, ResponseLineOnlyForOperationsAnsweredAtOnce) {
  const struct Case {
    const char* name;
    uint8_t action;
    int32_t value;
    int32_t resultCode;
    bool written;
  } cases[] = {
      {"never answered", kNoImmediateResponse, 2, 1, false},
      {"answered with -1", 3, -1, 1, false},
      {"result code 30", 3, 2, 30, false},
      {"answered", 3, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Made(12, 0);
    operation->SetResponse(c.action, c.value, 0);
    SetOperationResultCode(*operation, c.resultCode);
    WriteKind50Line(*log, *operation);
    EXPECT_EQ(Lines().size(), c.written ? 1u : 0u);
  }
}

TEST_F(ResponseLinesTest, AResponseLineWithoutRecords) {
  auto operation = Made(12, 0x0135AA01);
  operation->SetResponse(7, -2, 0);
  operation->SetExtraCode(0);
  SetOperationResultCode(*operation, 1);
  EXPECT_TRUE(WriteKind50Line(*log, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType & ~kRecordTypeStampItemBit, kRecordTypeEvent);
  // Without a record both times of the object are the current time, without
  // fraction; the response value -2 reads as its unsigned 64-bit form.
  EXPECT_EQ(lines[0].text,
            "50;01/01/2024 00:00:00.0000000;00000000000000000000000000000000;3|WINDOWS|\\explorer.exe;"
            "00000000000000000000000000000000;3|SYSTEMDRIVE|\\Data\\report.doc;0;12;20294145;1;"
            "01/01/2024 00:00:00;01/01/2024 00:00:00;18446744073709551614;4;1;2024-01-01T00:00:00.000+00:00;3\n");
}

// The object of the response line: the operation's alternate file when it
// names one (its MD5 made with the event's token: 32 zeros when the file
// cannot be hashed, its path canonical in the acting process's context),
// else the object with its record's MD5. The first-seen time is the path
// record's for an on-access open (type 64), the object file record's for
// any other type; the last update is the object file record's.
TEST_F(ResponseLinesTest, ObjectAndFirstSeenFieldsOfAResponseLine) {
  const struct Case {
    const char* name;
    uint32_t type;
    const char16_t* alternate;
    const char* expected;
  } cases[] = {
      {"the object", 1, u"",
       "50;01/01/2024 00:00:00.0000000;00000000000000000000000000000000;3|WINDOWS|\\explorer.exe;"
       "0123456789abcdeffedcba9876543210;3|SYSTEMDRIVE|\\Data\\report.doc;0;12;20294145;0;"
       "11/14/2023 22:13:20;04/15/2022 05:20:00;5;4;1;2024-01-01T00:00:00.000+00:00;3\n"},
      {"an alternate file", 1, u"C:\\Shared\\alices.exe",
       "50;01/01/2024 00:00:00.0000000;00000000000000000000000000000000;3|WINDOWS|\\explorer.exe;"
       "00000000000000000000000000000000;3|SYSTEMDRIVE|\\Shared\\alices.exe;0;12;20294145;0;"
       "11/14/2023 22:13:20;04/15/2022 05:20:00;5;4;1;2024-01-01T00:00:00.000+00:00;3\n"},
      {"an on-access open", 64, u"",
       "50;01/01/2024 00:00:00.0000000;00000000000000000000000000000000;3|WINDOWS|\\explorer.exe;"
       "0123456789abcdeffedcba9876543210;3|SYSTEMDRIVE|\\Data\\report.doc;0;12;20294145;0;"
       "09/13/2020 12:26:40;04/15/2022 05:20:00;5;4;1;2024-01-01T00:00:00.000+00:00;3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    Notified what;
    what.operationType = c.type;
    auto operation = Operation(what);
    ASSERT_NE(operation->GetEvent(), nullptr);
    operation->SetClassification(12);
    operation->SetDetectionCode(0x0135AA01);
    FakeRecord object;
    object.md5 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    object.created = 1700000000;
    object.lastAnalysis = 1650000000;
    FakeRecord path;
    path.created = 1600000000;
    operation->SetObjectRecord(object.AsFile(), true);
    operation->SetPathRecords(path.AsPath(), nullptr);
    operation->SetAlternateFilePath(c.alternate);
    operation->SetResponse(7, 5, 0);
    operation->SetExtraCode(3);
    SetOperationResultCode(*operation, 1);
    EXPECT_TRUE(WriteKind50Line(*log, *operation));
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.expected);
    operation->SetObjectRecord(nullptr, false);
    operation->SetPathRecords(nullptr, nullptr);
  }
}

TEST_F(ResponseLinesTest, AnalysisLine) {
  auto operation = Made(3, 0);
  EXPECT_TRUE(WriteAnalysisOperationLine(*log, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType & ~kRecordTypeStampItemBit, kRecordTypeEvent);
  // The operation's own times; monitoring mode 1, the fixed 1, record state
  // 0 and the agent store's file record count 0.
  EXPECT_EQ(lines[0].text,
            "25;%%1704067200000000000;00000000000000000000000000000000;3|WINDOWS|\\explorer.exe;"
            "00000000000000000000000000000000;3|SYSTEMDRIVE|\\Data\\report.doc;1;1;0;0;"
            "%%2024-01-01T00:00:00.000+00:00;1\n");
}

}  // namespace
}  // namespace LogTest
