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

TEST_F(ResponseLinesTest, FieldsOfAResponseLine) {
  auto operation = Made(12, 0x0135AA01);
  operation->SetResponse(7, -2, 0);
  operation->SetExtraCode(0);
  SetOperationResultCode(*operation, 1);
  EXPECT_TRUE(WriteKind50Line(*log, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType & ~kRecordTypeStampItemBit, kRecordTypeEvent);
  const auto fields = FieldsOf(lines[0].text);
  ASSERT_EQ(fields.size(), 17u);
  ExpectFields(fields, {{0, "50"},
                        {2, Utf16ToUtf8(operation->GetProcessMd5Text())},
                        {3, "3|WINDOWS|\\explorer.exe"},
                        {4, Utf16ToUtf8(operation->GetObjectMd5Text())},
                        {5, Utf16ToUtf8(operation->GetCanonicalPath())},
                        {6, "0"},
                        {7, "12"},
                        {8, "20294145"},
                        {9, "1"},
                        {12, "18446744073709551614"},
                        {13, "4"},
                        {14, "1"}});
  // Without a record both times are the current time, without fraction.
  EXPECT_EQ(fields[10].size(), std::string("11/21/2013 10:20:30").size());
  EXPECT_EQ(fields[10], fields[11]);
}

TEST_F(ResponseLinesTest, AnalysisLine) {
  auto operation = Made(3, 0);
  EXPECT_TRUE(WriteAnalysisOperationLine(*log, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto fields = FieldsOf(lines[0].text);
  ASSERT_EQ(fields.size(), 12u);
  ExpectFields(fields, {{0, "25"}, {3, "3|WINDOWS|\\explorer.exe"}, {6, "1"}, {7, "1"}, {8, "0"}, {9, "0"}});
}

}  // namespace
}  // namespace LogTest
