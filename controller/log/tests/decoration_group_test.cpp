// Where each kept line kind's decoration group lies, checked on the lines its
// re-log writer really writes: the group the writer puts after its
// time-source code is the one the sent-line rules find and merge into.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/log_line.h"
#include "controller/log/operation_log.h"
#include "controller/log/sent_line_tail.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

constexpr uint32_t kDecorationRelogRecordType = 0x66C;

class DecorationGroupTest : public StagedLineTestBase {};

TEST_F(DecorationGroupTest, ReloggedLinesCarryTheirGroupWhereTheRulesLookForIt) {
  struct Case {
    const char* name;
    uint32_t operationType;
    std::string kindPrefix;
  };
  // (The traffic line, kind 42, is written only through the network-activity
  // tracker; its own tests check its group.)
  const Case cases[] = {
      {"generic line of an image load", 3, "1;"},
      {"URL download", 16, "14;"},
      {"hosts file change", 19, "15;"},
      {"socket use", 24, "22;"},
      {"device control", 58, "47;"},
      {"session login", 59, "52;"},
      {"AMSI scan", 206, "45;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    // What the validation wants filled in the download and socket lines.
    values.url = u"http://downloads.example.com/tool.zip";
    values.sourceAddress = u"192.168.1.20";
    values.destinationAddress = u"203.0.113.10";
    auto operation = Staged(c.operationType, values);
    operation->decoration = u"A1;B1";
    operation->decorationFlag = 1;
    OperationToLineKind(kDecorationRelogRecordType, *operation);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line as the log object keeps it: without the sink's newline.
    std::string line = lines[0].text;
    if (line.ends_with('\n')) line.pop_back();
    ASSERT_TRUE(line.starts_with(c.kindPrefix)) << line;
    EXPECT_TRUE(ShouldStoreLine(line)) << line;
    DecorationGroupSpan span;
    ASSERT_TRUE(LocateDecorationGroup(line, &span)) << line;
    EXPECT_EQ(line.substr(span.begin, span.end - span.begin), ";A1;B1;1") << line;
  }
}

}  // namespace
}  // namespace LogTest
