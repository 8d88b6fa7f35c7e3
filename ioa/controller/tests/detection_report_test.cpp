// Detection reports: the JSON text, the order of the reports of one event,
// and when nothing is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/report_sink.h"
#include "ioa/controller/detection_report.h"
#include "ioa/controller/guid_text.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {
namespace {

using ::testing::ElementsAre;

Ioa::MatchReport Match(uint8_t rule, Ioa::OriginSet origins,
                       std::vector<std::pair<std::u16string, std::u16string>> outputs = {}) {
  Ioa::MatchReport match;
  match.ruleId[0] = rule;
  match.origins = std::move(origins);
  match.outputs = std::move(outputs);
  return match;
}

std::string ReportText(std::u16string_view text) { return Text::Utf16ToUtf8(text); }

TEST(ReportJsonTest, MembersAreStringsInByteOrderOfTheirNames) {
  EXPECT_EQ(ReportText(WriteReportJson(u"R", u"I", {{u"RuleType", u"1"}, {u"FileVersion", u"7"}})),
            R"({"FileVersion":"7","IOAID":"I","RuleID":"R","RuleType":"1"})");
}

TEST(ReportJsonTest, OutputsReplaceAndUnnamedOutputsAreLeftOut) {
  EXPECT_EQ(ReportText(WriteReportJson(u"R", u"I",
                                       {{u"", u"lost"}, {u"Path", u"a"}, {u"Path", u"b"}, {u"RuleID", u"mine"}})),
            R"({"IOAID":"I","Path":"b","RuleID":"mine"})");
}

TEST(ReportJsonTest, TextsAreEscapedForJsonAndKeepNonAsciiAsUtf8) {
  EXPECT_EQ(ReportText(WriteReportJson(u"R", u"I", {{u"CommandLine", u"C:\\a \"b\" \u00e9\u4e2d"}})),
            "{\"CommandLine\":\"C:\\\\a \\\"b\\\" \xC3\xA9\xE4\xB8\xAD\",\"IOAID\":\"I\",\"RuleID\":\"R\"}");
}

// Texts written straight and texts that take the conversions' way: the same
// report either way.
TEST(ReportJsonTest, ControlCharactersOrderAndTextsTheConversionsChange) {
  const struct {
    std::vector<std::pair<std::u16string, std::u16string>> outputs;
    std::string json;
  } cases[] = {
      {{{u"V", u"a\u0001b\u001f\u007f\b\t\n\f\r/"}},
       "{\"IOAID\":\"I\",\"RuleID\":\"R\",\"V\":\"a\\u0001b\\u001f\x7F\\b\\t\\n\\f\\r/\"}"},
      {{{u"\u00e9", u"1"}, {u"z", u"2"}, {u"A", u"3"}},
       "{\"A\":\"3\",\"IOAID\":\"I\",\"RuleID\":\"R\",\"z\":\"2\",\"\xC3\xA9\":\"1\"}"},
      {{{u"\U0001F600", u"\U0001F600"}, {u"\uFFFD", u"x"}},
       "{\"IOAID\":\"I\",\"RuleID\":\"R\",\"\xEF\xBF\xBD\":\"x\",\"\xF0\x9F\x98\x80\":\"\xF0\x9F\x98\x80\"}"},
      {{{u"V", std::u16string(u"ab\0cd", 5)}}, "{\"IOAID\":\"I\",\"RuleID\":\"R\",\"V\":\"ab\"}"},
      {{{u"V", std::u16string(1, static_cast<char16_t>(0xD800))}},
       "{\"IOAID\":\"I\",\"RuleID\":\"R\",\"V\":\"\xEF\xBF\xBD\"}"},  // a lone surrogate: U+FFFD
      {{{u"IOAID", u"mine"}, {u"IOAID", u"again"}}, "{\"IOAID\":\"again\",\"RuleID\":\"R\"}"},
      // Escapes first and last, a text of escapes only, an empty text.
      {{{u"\"q\\", u""}, {u"E", u"\\\n"}}, R"({"\"q\\":"","E":"\\\n","IOAID":"I","RuleID":"R"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportText(WriteReportJson(u"R", u"I", c.outputs)), c.json) << c.json;
}

class DetectionReportTest : public ::testing::Test {
 protected:
  VexoPtr<Host::ReportSink> sink = Host::ReportSink::Create(std::make_shared<Host::CallLog>());
};

TEST_F(DetectionReportTest, LargerEvidenceGoesFirstAndEachReportHasItsOwnAttackId) {
  // Rule 1: one process, two events. Rule 2: two processes, two events.
  const std::vector<Ioa::MatchReport> matched = {
      Match(1, {{10, 100}, {11, 100}}),
      Match(2, {{12, 100}, {13, 200}}),
  };
  BuildDetectionReport(matched, 13, sink.get(), false);
  const std::vector<Host::DetectionReport> reports = sink->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(ParseHexBytes(reports[0].ruleId).value()[0], 2);
  EXPECT_EQ(ParseHexBytes(reports[1].ruleId).value()[0], 1);
  EXPECT_EQ(reports[0].eventId, 13u);
  EXPECT_EQ(reports[1].eventId, 13u);
  EXPECT_NE(reports[0].ioaId, reports[1].ioaId);
  EXPECT_THAT(reports[0].eventIds, ElementsAre(12u, 13u));
  EXPECT_THAT(reports[0].processIds, ElementsAre(100u, 200u));
  // The JSON carries the same two id texts as the arguments.
  const std::string json = ReportText(reports[0].json);
  EXPECT_NE(json.find(ReportText(reports[0].ruleId)), std::string::npos);
  EXPECT_NE(json.find(ReportText(reports[0].ioaId)), std::string::npos);
}

TEST_F(DetectionReportTest, NothingIsSentWithoutEvidenceSinkOrWhileStopping) {
  BuildDetectionReport({Match(1, {})}, 1, sink.get(), false);
  EXPECT_EQ(sink->ReportCount(), 0u);
  BuildDetectionReport({Match(1, {{1, 2}})}, 1, sink.get(), true);
  EXPECT_EQ(sink->ReportCount(), 0u);
  BuildDetectionReport({Match(1, {{1, 2}})}, 1, nullptr, false);
  BuildDetectionReport({Match(1, {}), Match(2, {{1, 2}})}, 1, sink.get(), false);
  EXPECT_EQ(sink->ReportCount(), 1u);
}

}  // namespace
}  // namespace Vexo::IoaController
