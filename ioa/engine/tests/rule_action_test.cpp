/*
 * Exercises the reading of action records: ParseAction turns one encoded action into a CAction of
 * the right kind, consumes exactly its bytes, and records in RuleExtras the keys the action writes
 * and, for reports only, the rule identity. FormatRuleTraceText is checked for single substitution
 * and capping. Last, a loaded rule set is evaluated with engine tracing captured, showing that
 * trace and breakpoint actions emit trace records and produce no evaluation result.
 */
#include "ioa/engine/rule_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioa/engine/engine_trace.h"
#include "ioa/engine/tests/rule_set_testing.h"
#include "ioa/engine/tests/test_fakes.h"
#include "platform/os/trace.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;

// Only tag, flags, counted-tag and clear-counted-tag actions note a written key, and the key each
// should note is given beside its writer.
TEST(RuleActionTest, ReadsEachKindAndNotesTheKeysItWrites) {
  struct Case {
    StreamWriter action;
    uint32_t kind;
    std::vector<uint32_t> writtenKeys;
  };
  const Case cases[] = {
      {WriteTextAction(u"note"), kActionText, {}},
      {WriteReportAction(MakeRuleId(3), {StreamWriter().Field(kRowCommandLine)}), kActionReport, {}},
      {WriteTagAction(0, 41, 30), kActionTag, {41}},
      {WriteFlagsAction(1, 0x10), kActionFlags, {0x10}},
      {WriteTextsAction({u"a", u"b"}), kActionTexts, {}},
      {WriteTraceAction(u"%s", StreamWriter().Field(kRowCommandLine)), kActionTrace, {}},
      {WriteBreakpointAction(), kActionBreakpoint, {}},
      {WriteCountedTagAction(2, 42, 3, 60), kActionCountedTag, {42}},
      {WriteClearCountedTagAction(2, 43), kActionClearCountedTag, {43}},
  };
  for (const Case& c : cases) {
    FakeRuleSetTables tables;
    RuleExtras extras;
    StreamReader reader = c.action.Reader();
    // Each case gets fresh tables and extras, so keys noted by one case cannot leak into the next.
    std::unique_ptr<CAction> action = ParseAction(reader, tables, &extras, 1, 1, 0);
    ASSERT_TRUE(action) << c.kind;
    EXPECT_EQ(action->Kind(), c.kind);
    EXPECT_TRUE(reader.AtEnd()) << c.kind;
    EXPECT_EQ(extras.writtenKeys, c.writtenKeys) << c.kind;
    EXPECT_EQ(extras.identity, c.kind == kActionReport ? MakeRuleId(3) : RuleId{}) << c.kind;
  }
  // Unknown kinds are rejected even with varints after them; extras may be null here.
  for (uint32_t kind : {5u, 6u, 7u, 12u, 255u}) {
    FakeRuleSetTables tables;
    const StreamWriter stream = StreamWriter().Varint(kind).Varint(0).Varint(1).Varint(2);
    StreamReader reader = stream.Reader();
    EXPECT_FALSE(ParseAction(reader, tables, nullptr, 1, 1, 0)) << kind;
  }
}

// Report outputs are values, not conditions: an output that reads a
// counter does not make its condition a reader of the counter.
TEST(RuleActionTest, ReportOutputsDoNotJoinTheReadersOfAKey) {
  // The output reads a counted-tag field, yet tables.keyReaders must stay empty.
  FakeRuleSetTables tables;
  const StreamWriter stream =
      WriteReportAction(MakeRuleId(1), {StreamWriter().SideField(kRowCountedTags, 0).Varint(6)});
  StreamReader reader = stream.Reader();
  std::unique_ptr<CAction> action = ParseAction(reader, tables, nullptr, 1, 1, 0);
  ASSERT_TRUE(action);
  EXPECT_TRUE(tables.keyReaders.empty());
  const auto& report = static_cast<const ReportAction&>(*action);
  ASSERT_EQ(report.Third().size(), 3u);  // the counter, "FileVersion", "RuleType"
  EXPECT_EQ(report.First(), 0xA7A6A5A4A3A2A101u);
  EXPECT_EQ(report.Second(), 0xAFAEADACABAAA9A8u);
}

// The format of a trace action comes from the stream: it is never used as a
// format, only its first "%s" is replaced, and the result is capped.
TEST(RuleActionTest, TraceTextsSubstituteTheFirstPlaceOnly) {
  struct Case {
    std::u16string format;
    std::u16string argument;
    std::u16string text;
  };
  // The result is capped at 510 units: 600 'a' become 510. With 509 'a' plus a surrogate pair, the
  // cut at 510 would keep only the high surrogate, so it is dropped and 509 units remain.
  const Case cases[] = {
      {u"cmd=%s", u"calc", u"cmd=calc"},
      {u"%s and %s", u"x", u"x and %s"},
      {u"%n%d%x %s %p", u"%s", u"%n%d%x %s %p"},
      {u"no place", u"x", u"no place"},
      {u"%", u"x", u"%"},
      {u"", u"x", u""},
      {u"%s", std::u16string(600, u'a'), std::u16string(510, u'a')},
      // A cut that would split a surrogate pair drops its first half.
      {std::u16string(509, u'a') + u"%s", u"\U0001F600", std::u16string(509, u'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRuleTraceText(c.format, c.argument), c.text);
  }
}

// Scoped capture: the constructor installs a sink that keeps only "ioa_engine" records as number
// and text, then enables verbose evaluation tracing; the destructor undoes both in reverse order.
class CapturedEngineTrace {
 public:
  CapturedEngineTrace() {
    m_previous = Os::SetTraceSink([this](const Os::TraceRecord& record) {
      if (record.module == "ioa_engine") messages.emplace_back(record.number, std::string(record.text));
    });
    EngineTrace().Enable(Os::kTraceLevelVerbose, kTraceFlagEvaluation);
  }
  ~CapturedEngineTrace() {
    EngineTrace().Disable();
    Os::SetTraceSink(std::move(m_previous));
  }

  std::vector<std::pair<uint32_t, std::string>> messages;

 private:
  // The sink that was installed before, put back by the destructor.
  Os::TraceSink m_previous;
};

// The condition is a contains test for the empty text on the command line. All four rules share
// it, so each action runs on the event, one rule per RuleRecord.
TEST(RuleActionTest, TraceAndBreakpointActionsOnlyTrace) {
  StreamWriter stream;
  stream
      .ConditionRecord(1, StreamWriter().Field(kRowCommandLine), kWordContains, kParamText, StreamWriter().WString(u""))
      .RuleRecord("1", WriteTraceAction(u"cmd=%s %s %n", StreamWriter().Field(kRowCommandLine)))
      .RuleRecord("1", WriteBreakpointAction())
      .RuleRecord("1", WriteTextAction(u"kept for the event"))
      .RuleRecord("1", WriteTextsAction({u"a", u"b"}))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  ASSERT_EQ(ruleSet->Rules().size(), 4u);

  TestEvent event;
  // The event's command line is the value the trace action's "%s" receives.
  Describe(event, kOperationTypeSocketUsed, 1, 2, kSecond).Set(kEventCommandLine, std::u16string(u"calc.exe"));
  {
    CapturedEngineTrace trace;
    EXPECT_TRUE(EvaluateEvent(*ruleSet, event).empty());
    // Only the first "%s" is replaced, and "%n" stays literal text. The text and texts actions add
    // no trace record.
    EXPECT_EQ(trace.messages, (std::vector<std::pair<uint32_t, std::string>>{
                                  {kTraceRuleTrace, "cmd=calc.exe %s %n"},
                                  {kTraceRuleBreakpoint, "a rule asked for a debugger break; ignored"},
                              }));
  }
  // Without the verbose channel the trace action formats nothing.
  EXPECT_TRUE(EvaluateEvent(*ruleSet, event).empty());
}

}  // namespace
}  // namespace Vexo::Ioa
