// The evaluation plan against the conditions' own operators: text conditions
// answered by one pattern scan, number conditions read once, equal
// conditions sharing a result, rules listed by operation class, look-alike
// bounds, and rule switches on the plan's rule lists.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ioa/engine/engine_text.h"
#include "ioa/engine/evaluation_context.h"
#include "ioa/engine/likeness.h"
#include "ioa/engine/rule_set.h"
#include "ioa/engine/tests/rule_set_testing.h"
#include "ioa/engine/tests/test_eval_context.h"
#include "ioa/engine/text_pattern_set.h"
#include "platform/text/text.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;

constexpr uint64_t kStart = 1'700'000'000 * kSecond;
constexpr uint32_t kParamTextList = 5;
constexpr uint32_t kParamNumberList = 10;
constexpr uint32_t kRowRemotePort = 10;  // u16, event field 159
constexpr uint32_t kEventRemotePort = 159;
constexpr uint32_t kEventDirection = 156;

std::vector<uint32_t> ReportedRules(const std::vector<MatchReport>& reports) {
  std::vector<uint32_t> rules;
  for (const MatchReport& report : reports) rules.push_back(report.ruleId[0]);
  return rules;
}

// ---- the pattern scan ----------------------------------------------------------------

TEST(TextPatternSetTest, ReportsWhereEachPatternOccurs) {
  TextPatternSet set;
  const std::vector<std::u16string> patterns = {u"AB", u"B", u"ABC", u"XAB", u"AA"};
  for (const std::u16string& pattern : patterns) set.Add(pattern);
  EXPECT_EQ(set.Add(u"B"), 1u);  // a pattern added again keeps its index
  set.Build();

  using O = TextPatternSet::Occurrence;
  const struct {
    std::u16string_view text;
    std::vector<uint8_t> bits;  // by pattern, all occurrences merged
  } cases[] = {
      {u"AB", {O::kFound | O::kAtStart | O::kAtEnd | O::kWhole, O::kFound | O::kAtEnd, 0, 0, 0}},
      {u"XABC", {O::kFound, O::kFound, O::kFound | O::kAtEnd, O::kFound | O::kAtStart, 0}},
      {u"AAAB", {O::kFound | O::kAtEnd, O::kFound | O::kAtEnd, 0, 0, O::kFound | O::kAtStart}},
      {u"B", {0, O::kFound | O::kAtStart | O::kAtEnd | O::kWhole, 0, 0, 0}},
      {u"", {0, 0, 0, 0, 0}},
      {u"Q\u0416AB", {O::kFound | O::kAtEnd, O::kFound | O::kAtEnd, 0, 0, 0}},  // units no pattern holds
      // Runs of units that start no pattern, before, between and after.
      {u"QQ CAB QQ", {O::kFound, O::kFound, 0, 0, 0}},
      {u"ZZZZXA QAA", {0, 0, 0, 0, O::kFound | O::kAtEnd}},
      {u"QQQQQQQQQQ", {0, 0, 0, 0, 0}},
      {u"CCCB", {0, O::kFound | O::kAtEnd, 0, 0, 0}},  // a unit of the alphabet that starts nothing
      {u"\u0416XAB", {O::kFound | O::kAtEnd, O::kFound | O::kAtEnd, 0, O::kFound | O::kAtEnd, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bits(patterns.size(), 0);
    EXPECT_TRUE(set.Scan(c.text, [&](uint32_t pattern, uint8_t occurrence) { bits[pattern] |= occurrence; }));
    EXPECT_EQ(bits, c.bits) << c.text.size();
  }
  // A text holding a NUL is not scanned (its conditions compare on their own).
  EXPECT_FALSE(set.Scan(std::u16string_view(u"AB\0AB", 5), [](uint32_t, uint8_t) {}));
  // Also where the walk is at its root, after units that start nothing.
  EXPECT_FALSE(set.Scan(std::u16string_view(u"QQ\0AB", 5), [](uint32_t, uint8_t) {}));
  EXPECT_FALSE(set.Scan(std::u16string_view(u"\0", 1), [](uint32_t, uint8_t) {}));
}

// Upper-casing takes ASCII units directly: every unit still maps as the text
// module maps it.
TEST(EvaluationPlanTest, UpperCasingMapsEveryUnitAsTheTextModule) {
  std::u16string all(0x10000, u'\0');
  for (size_t unit = 0; unit < all.size(); ++unit) all[unit] = static_cast<char16_t>(unit);
  EXPECT_EQ(ToUpperCopy(all), Text::ToUpper(all));
}

// Patterns whose table would be too large are left to the conditions' own
// comparisons, with the same answers.
TEST(EvaluationPlanTest, PatternsTooManyForOneTableCompareOnTheirOwn) {
  // 3,000 patterns of 20 units over 100 letters: more cells than a table may have.
  std::vector<std::u16string> patterns;
  for (uint32_t i = 0; i < 3000; ++i) {
    std::u16string pattern;
    // The first two units spell the number: every pattern differs.
    pattern.push_back(static_cast<char16_t>(0x4E00 + i / 100));
    pattern.push_back(static_cast<char16_t>(0x4E00 + i % 100));
    for (uint32_t k = 2; k < 20; ++k) pattern.push_back(static_cast<char16_t>(0x4E00 + (i * 7 + k * 13) % 100));
    patterns.push_back(pattern);
  }
  TextPatternSet set;
  for (const std::u16string& pattern : patterns) set.Add(pattern);
  EXPECT_FALSE(set.Build());

  StreamWriter list;
  list.Varint(patterns.size());
  for (const std::u16string& pattern : patterns) list.WString(pattern);
  StreamWriter stream;
  stream.ConditionRecord(1, StreamWriter().Field(kRowCommandLine), kWordContains, kParamTextList, list)
      .RuleRecord("1", WriteReportAction(MakeRuleId(1)))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  for (const auto& [commandLine, reported] :
       {std::pair{u"run " + patterns[1234] + u" now", true}, std::pair{u"run " + patterns[1234].substr(1), false}}) {
    TestEvent event;
    Describe(event, kOperationTypeCreateProcess, 1, 7, kStart).Set(kEventCommandLine, commandLine);
    EXPECT_EQ(EvaluateEvent(*ruleSet, event).size(), reported ? 1u : 0u);
  }
}

// ---- text conditions: the plan answers as the operators do ------------------------------

// Condition ids of the text conditions (one rule each, reporting the id).
struct TextCondition {
  uint32_t row;
  uint32_t side;  // for side rows
  bool hasSide;
  uint32_t word;
  uint32_t kind;
  std::vector<std::u16string> texts;  // one text for kind 4
};

StreamWriter TextParameter(const TextCondition& condition) {
  StreamWriter parameter;
  if (condition.kind == kParamText) return parameter.WString(condition.texts.front());
  parameter.Varint(condition.texts.size());
  for (const std::u16string& text : condition.texts) parameter.WString(text);
  return parameter;
}

TEST(EvaluationPlanTest, TextConditionsAnswerAsTheirOperators) {
  std::u16string longLine(5000, u'x');
  longLine.replace(0, 4, u"-enc");
  longLine.replace(4990, 10, u"downloader");
  std::u16string nulLine(u"-enc x\0 -nop tail", 17);
  nulLine.push_back(u'\0');

  // Every operator on texts and lists, with and without the case bit, on an
  // event field and on a computed text, shared patterns included.
  const std::vector<TextCondition> conditions = {
      {kRowCommandLine, 0, false, 0x00, kParamText, {u"-enc x"}},
      {kRowCommandLine, 0, false, 0x80, kParamText, {u"-enc x"}},
      {kRowCommandLine, 0, false, 0x01, kParamText, {u"tail"}},
      {kRowCommandLine, 0, false, 0x81, kParamText, {u"TAIL"}},
      {kRowCommandLine, 0, false, 0x02, kParamText, {u"-enc"}},
      {kRowCommandLine, 0, false, 0x82, kParamText, {u"-ENC"}},
      {kRowCommandLine, 0, false, 0x03, kParamText, {u"-nop"}},
      {kRowCommandLine, 0, false, 0x83, kParamText, {u"loader"}},
      {kRowCommandLine, 0, false, 0x03, kParamText, {u""}},
      {kRowCommandLine, 0, false, 0x00, kParamTextList, {u"a", u"-enc x"}},
      {kRowCommandLine, 0, false, 0x01, kParamTextList, {u"zz", u"tail", u"loader"}},
      {kRowCommandLine, 0, false, 0x02, kParamTextList, {u"x", u"-en"}},
      {kRowCommandLine, 0, false, 0x03, kParamTextList, {u"nop", u"download"}},
      {kRowCommandLine, 0, false, 0x83, kParamTextList, {u"NOP", u"xxxx"}},
      {kRowCommandLine, 0, false, 0x03, kParamTextList, {}},
      {kRowCommandLine, 0, false, 0x04, kParamTextList, {u"-enc", u"nop"}},
      {kRowCommandLine, 0, false, 0x09, kParamTextList, {u"-enc", u"x"}},
      {kRowParentPath, 0, true, 0x01, kParamText, {u"\\cmd.exe"}},
      {kRowFileName, 0, true, 0x00, kParamTextList, {u"cmd.exe", u"pwsh.exe"}},
      {kRowFileName, 1, true, 0x02, kParamText, {u"power"}},
      {kRowFileName, 1, true, 0x83, kParamText, {u"Shell"}},
  };
  StreamWriter stream;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const TextCondition& c = conditions[i];
    const StreamWriter value = c.hasSide ? StreamWriter().SideField(c.row, c.side) : StreamWriter().Field(c.row);
    stream.ConditionRecord(static_cast<uint32_t>(i + 1), value, c.word, c.kind, TextParameter(c));
  }
  for (size_t i = 0; i < conditions.size(); ++i) {
    stream.RuleRecord(std::to_string(i + 1), WriteReportAction(MakeRuleId(static_cast<uint8_t>(i + 1))));
  }
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream.EndRecord());
  ASSERT_EQ(ruleSet->Rules().size(), conditions.size());

  const std::u16string commandLines[] = {
      u"-enc x",
      u"-ENC X -NOP TAIL",
      u"powershell -enc x -nop",
      u"",
      longLine,
      nulLine,
      std::u16string(u"\0-enc x", 7),
      std::u16string(5000, u'\u00E9') + u"-enc",
  };
  const std::u16string images[] = {u"C:\\Windows\\System32\\cmd.exe", u"C:\\a.b\\pwsh.exe", u"", u"CMD.EXE"};
  const std::u16string targets[] = {u"C:\\x\\powershell.exe", u"C:\\x\\PowerShell.exe", std::u16string(u"pow\0er", 6)};
  uint64_t key = 0;
  for (const std::u16string& commandLine : commandLines) {
    for (const std::u16string& image : images) {
      for (const std::u16string& target : targets) {
        TestEvent event;
        Describe(event, kOperationTypeCreateProcess, ++key, 7, kStart)
            .Set(kEventCommandLine, commandLine)
            .Set(kFieldCanonicalImagePath, image)
            .Set(kFieldCanonicalTargetPath, target);
        std::vector<uint32_t> expected;
        TestEvalContext oracle(event);
        for (size_t i = 0; i < conditions.size(); ++i) {
          const ConditionEntry* entry = ruleSet->FindCondition(static_cast<uint32_t>(i + 1));
          ASSERT_NE(entry, nullptr);
          if (entry->function(oracle, *entry->parameter, *entry->value))
            expected.push_back(static_cast<uint32_t>(i + 1));
        }
        EXPECT_EQ(ReportedRules(EvaluateEvent(*ruleSet, event)), expected)
            << "command line of " << commandLine.size() << ", image of " << image.size() << ", target of "
            << target.size();
      }
    }
  }
}

// ---- number conditions -----------------------------------------------------------------

TEST(EvaluationPlanTest, NumberConditionsAnswerAsTheirOperators) {
  struct NumberCondition {
    uint32_t row;
    uint32_t word;
    uint32_t kind;
    std::vector<uint64_t> numbers;  // one for kinds 0-3
  };
  const std::vector<NumberCondition> conditions = {
      // clang-format off
      {kRowDirection, 0x00, kParamNumber, {1}},          {kRowDirection, 0x03, kParamNumber, {6}},
      {kRowDirection, 0x04, kParamNumber, {6}},          {kRowDirection, 0x05, kParamNumber, {1}},
      {kRowDirection, 0x06, kParamNumber, {2}},          {kRowDirection, 0x07, kParamNumber, {2}},
      {kRowDirection, 0x08, kParamNumber, {0}},          {kRowDirection, 0x01, kParamNumber, {1}},
      {kRowDirection, 0x00, 1, {1}},                     {kRowDirection, 0x00, 2, {0x100000001}},
      {kRowRemotePort, 0x00, kParamNumber, {0x10050}},   {kRowRemotePort, 0x00, kParamNumberList, {443, 80}},
      {kRowRemotePort, 0x05, kParamNumber, {1024}},      {kRowDirection, 0x00, kParamNumberList, {7, 4294967297}},
      // clang-format on
  };
  StreamWriter stream;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const NumberCondition& c = conditions[i];
    StreamWriter parameter;
    if (c.kind == kParamNumberList) {
      parameter.Varint(c.numbers.size());
      for (uint64_t number : c.numbers) parameter.Varint(number);
    } else {
      parameter.Varint(c.numbers.front());
    }
    stream.ConditionRecord(static_cast<uint32_t>(i + 1), StreamWriter().Field(c.row), c.word, c.kind, parameter);
    stream.RuleRecord(std::to_string(i + 1), WriteReportAction(MakeRuleId(static_cast<uint8_t>(i + 1))));
  }
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream.EndRecord());

  const uint32_t directions[] = {0, 1, 2, 6, 7, 0xFFFFFFFF};
  const uint16_t ports[] = {0, 80, 443, 1024, 1025};
  uint64_t key = 0;
  for (uint32_t direction : directions) {
    for (uint16_t port : ports) {
      for (bool present : {true, false}) {
        TestEvent event;
        Describe(event, kOperationTypeSocketUsed, ++key, 7, kStart);
        if (present) event.Set(kEventDirection, direction).Set(kEventRemotePort, port);
        std::vector<uint32_t> expected;
        TestEvalContext oracle(event);
        for (size_t i = 0; i < conditions.size(); ++i) {
          const ConditionEntry* entry = ruleSet->FindCondition(static_cast<uint32_t>(i + 1));
          ASSERT_NE(entry, nullptr);
          if (entry->function(oracle, *entry->parameter, *entry->value))
            expected.push_back(static_cast<uint32_t>(i + 1));
        }
        EXPECT_EQ(ReportedRules(EvaluateEvent(*ruleSet, event)), expected) << direction << " " << port;
      }
    }
  }
}

// ---- shared conditions, operation classes and switches ---------------------------------

// Rules that share condition ids, and equal tests under other ids; rules of
// other classes; the answers stay those of the rules as written, through
// switches turning rules off and on again.
TEST(EvaluationPlanTest, SharedConditionsClassesAndSwitches) {
  StreamWriter stream;
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(0))
      .ConditionRecord(2, StreamWriter().Field(kRowCommandLine), kWordContains, kParamText,
                       StreamWriter().WString(u"go"))
      .ConditionRecord(3, StreamWriter().Field(kRowCommandLine), kWordContains, kParamText,
                       StreamWriter().WString(u"GO"))
      .ConditionRecord(4, StreamWriter().Field(kRowCommandLine), kWordContains, kParamText,
                       StreamWriter().WString(u"stop"))
      .ConditionRecord(5, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(10))
      .ConditionRecord(6, StreamWriter().Field(kRowDirection), kWordEquals, kParamNumber, StreamWriter().Varint(1))
      .ConditionRecord(7, StreamWriter().Field(kRowDirection), kWordEquals, kParamNumber, StreamWriter().Varint(1))
      .RuleRecord("1&2", WriteReportAction(MakeRuleId(1)))
      .RuleRecord("3", WriteReportAction(MakeRuleId(2)))
      .RuleRecord("2|4", WriteReportAction(MakeRuleId(3)))
      .RuleRecord("!3&1", WriteReportAction(MakeRuleId(4)))
      .RuleRecord("6&5", WriteReportAction(MakeRuleId(5)))   // the field read before the class
      .RuleRecord("!5&7", WriteReportAction(MakeRuleId(6)))  // any class but sockets
      .RuleRecord("5|1", WriteReportAction(MakeRuleId(7)))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  ASSERT_EQ(ruleSet->Rules().size(), 7u);

  const struct {
    uint32_t operation;
    std::u16string_view commandLine;
    uint32_t direction;
    std::vector<uint32_t> reported;
  } cases[] = {
      {kOperationTypeCreateProcess, u"go now", 0, {1, 2, 3, 7}},
      {kOperationTypeCreateProcess, u"stop", 1, {3, 4, 6, 7}},
      {kOperationTypeSocketUsed, u"go", 1, {2, 3, 5, 7}},
      {kOperationTypeSocketUsed, u"", 0, {7}},
      {kOperationTypeMitreCreateFile, u"go", 1, {2, 3, 6}},
      {kOperationTypePeMappedForWrite, u"go", 1, {}},  // no class: no rules
  };
  const auto run = [&](const std::set<uint32_t>& off) {
    uint64_t key = 0;
    for (const auto& c : cases) {
      TestEvent event;
      Describe(event, c.operation, ++key, 9, kStart)
          .Set(kEventCommandLine, std::u16string(c.commandLine))
          .Set(kEventDirection, c.direction);
      std::vector<uint32_t> expected;
      for (uint32_t rule : c.reported) {
        if (!off.contains(rule)) expected.push_back(rule);
      }
      EXPECT_EQ(ReportedRules(EvaluateEvent(*ruleSet, event)), expected) << c.operation << " " << off.size();
    }
  };
  run({});
  const std::vector<RuleId> off = {MakeRuleId(1), MakeRuleId(5)};
  ruleSet->ApplyRuleSwitches(off, 1);
  run({1, 5});
  ruleSet->ApplyRuleSwitches({}, 1);
  run({});
}

// Answers conditions from the bits of an assignment (condition i: bit i - 1)
// and notes which it was asked for.
class AssignedResults final : public IConditionResults {
 public:
  explicit AssignedResults(uint32_t bits) : m_bits(bits) {}
  bool EvaluateCondition(uint32_t conditionId) override {
    asked.insert(conditionId);
    return (m_bits >> (conditionId - 1) & 1) != 0;
  }
  std::set<uint32_t> asked;

 private:
  uint32_t m_bits;
};

// A random condition text over conditions 1..6, fully parenthesised.
std::string RandomConditionText(std::mt19937& random, int depth) {
  if (depth == 0 || random() % 3 == 0) {
    const std::string leaf = std::to_string(1 + random() % 6);
    return random() % 4 == 0 ? "!" + leaf : leaf;
  }
  const std::string text = "(" + RandomConditionText(random, depth - 1) + (random() % 2 == 0 ? "&" : "|") +
                           RandomConditionText(random, depth - 1) + ")";
  return random() % 5 == 0 ? "!" + text : text;
}

// The plan runs each rule's tree as a flat program: for any tree and any
// answers, it matches exactly when the tree does, having read exactly the
// conditions the tree's own short-circuit evaluation asks for.
TEST(EvaluationPlanTest, RulesAnswerAndReadAsTheirTreesDo) {
  // Condition i: a number field of its own is at least 1.
  constexpr uint32_t kRows[] = {11, 12, 16, 20, 31, 33};
  constexpr uint32_t kFields[] = {156, 136, 177, 125, 30, 32};
  std::mt19937 random(60);
  for (int expression = 0; expression < 300; ++expression) {
    const std::string text = RandomConditionText(random, 4);
    StreamWriter stream;
    for (uint32_t id = 1; id <= 6; ++id) {
      stream.ConditionRecord(id, StreamWriter().Field(kRows[id - 1]), kWordGreaterEqual, kParamNumber,
                             StreamWriter().Varint(1));
    }
    stream.RuleRecord(text, WriteReportAction(MakeRuleId(1))).EndRecord();
    VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
    ASSERT_EQ(ruleSet->Rules().size(), 1u) << text;
    for (int assignment = 0; assignment < 8; ++assignment) {
      const auto bits = static_cast<uint32_t>(random() % 64);
      AssignedResults tree(bits);
      const bool expected = ruleSet->Rules()[0]->tree->Evaluate(tree);
      TestEvent event;
      Describe(event, kOperationTypeSocketUsed, 1, 9, kStart);
      for (uint32_t i = 0; i < 6; ++i) event.Set(kFields[i], uint32_t{bits >> i & 1});
      EXPECT_EQ(!EvaluateEvent(*ruleSet, event).empty(), expected) << text << " with " << bits;
      for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(event.ReadsOf(kFields[i]) > 0, tree.asked.contains(i + 1)) << text << " with " << bits;
      }
    }
  }
}

// A rule of another class is left out only when nothing it would have done
// is left undone: here its flag test (as cheap as its class test, and
// written right of it, so read first) creates the target file's entity.
TEST(EvaluationPlanTest, RulesWithEffectsBeforeTheirClassTestStayListed) {
  StreamWriter stream;
  stream
      .ConditionRecord(1, StreamWriter().SideField(kRowFlags, kSelectTargetFile), kWordContains, kParamNumber,
                       StreamWriter().Varint(1))
      .ConditionRecord(2, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(10))
      .RuleRecord("2&1", WriteReportAction(MakeRuleId(1)))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  TestEvent event;
  Describe(event, kOperationTypeCreateProcess, 1, 9, kStart)
      .Set(kFieldCanonicalTargetPath, std::u16string(u"C:\\x\\a.exe"));
  EXPECT_TRUE(EvaluateEvent(*ruleSet, event).empty());
  EXPECT_EQ(ruleSet->FileEntityCount(), 1u);
}

// ---- rules indexed by field numbers --------------------------------------------------

// The rules' own answers: each tree walked with its conditions' operators.
class OracleResults final : public IConditionResults {
 public:
  OracleResults(CSystem& ruleSet, TestEvent& event) : m_ruleSet(ruleSet), m_context(event) {}

  bool EvaluateCondition(uint32_t conditionId) override {
    const ConditionEntry* entry = m_ruleSet.FindCondition(conditionId);
    return entry != nullptr && entry->function(m_context, *entry->parameter, *entry->value);
  }

 private:
  CSystem& m_ruleSet;
  TestEvalContext m_context;
};

std::u16string Numbered(uint32_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

StreamWriter NumberParameter(uint32_t kind, const std::vector<uint64_t>& numbers) {
  StreamWriter parameter;
  if (kind != kParamNumberList) return parameter.Varint(numbers.front());
  parameter.Varint(numbers.size());
  for (uint64_t number : numbers) parameter.Varint(number);
  return parameter;
}

// Rules that name ports (and directions) are tried only for events that
// carry one of their numbers; the reports stay those of the rules as
// written: ports matching and not, lists, ranges and other operators,
// negations, ports inside an OR with another port or a text, a port after
// a direction, an empty list, a parameter wider than the field, rules of
// one class and of every class.
TEST(EvaluationPlanTest, PortIndexReportsAsTheRulesAsWritten) {
  struct NumberConditionRow {
    uint32_t id;
    uint32_t row;
    uint32_t word;
    uint32_t kind;
    std::vector<uint64_t> numbers;
  };
  const NumberConditionRow numberConditions[] = {
      // clang-format off
      {2, kRowRemotePort, 0x00, kParamNumber, {443}},
      {3, kRowRemotePort, 0x00, kParamNumberList, {80, 8080, 443}},
      {4, kRowRemotePort, 0x06, kParamNumber, {1024}},  // at least
      {5, kRowRemotePort, 0x07, kParamNumber, {100}},   // below
      {6, kRowDirection, 0x00, kParamNumber, {1}},
      {7, kRowDirection, 0x00, kParamNumber, {2}},
      {8, kRowRemotePort, 0x00, kParamNumber, {4444}},
      {10, kRowRemotePort, 0x00, kParamNumberList, {}},
      {11, kRowRemotePort, 0x03, kParamNumber, {0x100}},  // any bit
      {12, kRowRemotePort, 0x00, kParamNumber, {0x101BB}},  // 443 beyond the field's 16 bits
      {13, kRowRemotePort, 0x00, 1, {80}},                 // another parameter width
      {14, kRowRemotePort, 0x02, kParamNumberList, {22, 443}},
      {15, kRowDirection, 0x00, kParamNumberList, {0, 2}},
      // clang-format on
  };
  StreamWriter stream;
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(10));
  for (const NumberConditionRow& c : numberConditions) {
    stream.ConditionRecord(c.id, StreamWriter().Field(c.row), c.word, c.kind, NumberParameter(c.kind, c.numbers));
  }
  stream.ConditionRecord(9, StreamWriter().Field(kRowCommandLine), kWordContains, kParamText,
                         StreamWriter().WString(u"nc"));
  const std::vector<std::string> rules = {
      "1&2",     "2",     "3&6",   "6&3",         "!2",      "1&!3", "4",       "5&6",  "2|9",  "(2|8)&7",
      "2|4",     "10",    "11&2",  "12",          "13&6",    "8&9",  "9&8",     "6&7",  "2&!6", "!(2|8)",
      "1&(3|8)", "15&14", "14|13", "(6|7)&(2|8)", "1&6&2&9", "!1&8", "3&(4|5)", "7&15",
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    stream.RuleRecord(rules[i], WriteReportAction(MakeRuleId(static_cast<uint8_t>(i + 1))));
  }
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream.EndRecord());
  ASSERT_EQ(ruleSet->Rules().size(), rules.size());

  const uint32_t operations[] = {kOperationTypeSocketUsed, kOperationTypeCreateProcess};
  const uint16_t ports[] = {0, 22, 80, 99, 443, 444, 0x1BB, 1024, 4444, 8080, 0x0150, 65535};
  const uint32_t directions[] = {0, 1, 2};
  const std::u16string commandLines[] = {u"", u"nc -l 443"};
  uint64_t key = 0;
  size_t reported = 0;
  for (const uint32_t operation : operations) {
    for (const uint16_t port : ports) {
      for (const uint32_t direction : directions) {
        for (const std::u16string& commandLine : commandLines) {
          for (const bool present : {true, false}) {
            TestEvent event;
            Describe(event, operation, ++key, 7, kStart).Set(kEventCommandLine, commandLine);
            if (present) event.Set(kEventRemotePort, port).Set(kEventDirection, direction);
            std::vector<uint32_t> expected;
            OracleResults oracle(*ruleSet, event);
            for (const auto& rule : ruleSet->Rules()) {
              if (rule->tree->Evaluate(oracle)) expected.push_back(rule->index + 1);
            }
            reported += expected.size();
            EXPECT_EQ(ReportedRules(EvaluateEvent(*ruleSet, event)), expected)
                << "operation " << operation << " port " << port << " direction " << direction << " command line "
                << commandLine.size() << (present ? "" : " (no numbers)");
          }
        }
      }
    }
  }
  EXPECT_GT(reported, 100u);  // the table reaches the rules
}

// A class whose every rule is let through by numbers of one field (here
// the remote port) tries the rules its event's number lets through, each
// once and in rule order: a rule naming the number in two guards ("2|3",
// "18" whose list repeats it) is reported once, and rules whose other tests
// (direction bits, a port range) are no guards answer as written.
TEST(EvaluationPlanTest, PortIndexAloneTriesEachRuleOnceInOrder) {
  struct NumberConditionRow {
    uint32_t id;
    uint32_t row;
    uint32_t word;
    uint32_t kind;
    std::vector<uint64_t> numbers;
  };
  const NumberConditionRow numberConditions[] = {
      // clang-format off
      {2, kRowRemotePort, 0x00, kParamNumber, {443}},
      {3, kRowRemotePort, 0x00, kParamNumberList, {80, 8080, 443}},
      {8, kRowRemotePort, 0x00, kParamNumber, {4444}},
      {16, kRowDirection, 0x03, kParamNumber, {1}},  // any bit: no guard
      {17, kRowRemotePort, 0x07, kParamNumber, {100}},  // below: no guard
      {18, kRowRemotePort, 0x00, kParamNumberList, {443, 22, 443}},
      // clang-format on
  };
  StreamWriter stream;
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(10));
  for (const NumberConditionRow& c : numberConditions) {
    stream.ConditionRecord(c.id, StreamWriter().Field(c.row), c.word, c.kind, NumberParameter(c.kind, c.numbers));
  }
  const std::vector<std::string> rules = {
      "1&2", "2|3", "(2|8)&16", "3&16", "8", "1&3&17", "18", "2|3|8", "3&!16", "8|18", "1&18&!17",
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    stream.RuleRecord(rules[i], WriteReportAction(MakeRuleId(static_cast<uint8_t>(i + 1))));
  }
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream.EndRecord());
  ASSERT_EQ(ruleSet->Rules().size(), rules.size());
  const ClassGuards& guards = ruleSet->Plan().GuardsOfClass(10);
  ASSERT_TRUE(guards.unguarded.empty() && guards.sources.empty());
  ASSERT_EQ(guards.numberFields.size(), 1u);

  uint64_t key = 0;
  size_t reported = 0;
  for (const uint16_t port :
       {uint16_t{0}, uint16_t{22}, uint16_t{80}, uint16_t{443}, uint16_t{4444}, uint16_t{8080}, uint16_t{65535}}) {
    for (const uint32_t direction : {0u, 1u, 2u, 3u}) {
      for (const bool present : {true, false}) {
        TestEvent event;
        Describe(event, kOperationTypeSocketUsed, ++key, 7, kStart);
        if (present) event.Set(kEventRemotePort, port).Set(kEventDirection, direction);
        std::vector<uint32_t> expected;
        OracleResults oracle(*ruleSet, event);
        for (const auto& rule : ruleSet->Rules()) {
          if (rule->tree->Evaluate(oracle)) expected.push_back(rule->index + 1);
        }
        reported += expected.size();
        EXPECT_EQ(ReportedRules(EvaluateEvent(*ruleSet, event)), expected)
            << "port " << port << " direction " << direction << (present ? "" : " (no numbers)");
      }
    }
  }
  EXPECT_GT(reported, 40u);  // the table reaches the rules
}

// Rules that all name one list of images and each a token of its own are
// guarded by their own tokens, not by the list they share: an event of a
// listed image lets through only the rules whose token occurs. The reports
// stay those of the rules as written, whichever child comes first.
TEST(EvaluationPlanTest, GuardsPreferTheTestsFewerRulesShare) {
  constexpr uint32_t kRules = 12;
  const auto textList = [](const std::vector<std::u16string>& texts) {
    StreamWriter list;
    list.Varint(texts.size());
    for (const std::u16string& text : texts) list.WString(text);
    return list;
  };
  StreamWriter stream;
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(0));
  for (uint32_t rule = 0; rule < kRules; ++rule) {
    const uint32_t shared = 100 + 2 * rule;
    const uint32_t own = shared + 1;
    stream.ConditionRecord(shared, StreamWriter().SideField(kRowFileName, 0), 0x00, kParamTextList,
                           textList({u"cmd.exe", u"pwsh.exe", u"wscript.exe"}));
    stream.ConditionRecord(own, StreamWriter().Field(kRowCommandLine), kWordContains, kParamTextList,
                           textList({u"-tok" + Numbered(rule) + u"-", u"-alt" + Numbered(rule) + u"-"}));
    const std::string text = rule % 2 == 0 ? "1&" + std::to_string(shared) + "&" + std::to_string(own)
                                           : "1&" + std::to_string(own) + "&" + std::to_string(shared);
    stream.RuleRecord(text, WriteReportAction(MakeRuleId(static_cast<uint8_t>(rule + 1))));
  }
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream.EndRecord());
  ASSERT_EQ(ruleSet->Rules().size(), kRules);
  // Two token patterns a rule; none of the images'.
  EXPECT_EQ(ruleSet->Plan().GuardsOfClass(0).byPattern.size(), 2 * kRules);

  const std::u16string images[] = {u"C:\\Windows\\System32\\cmd.exe", u"C:\\Windows\\notepad.exe"};
  const std::u16string commandLines[] = {u"x -tok3- -alt7-", u"-tok0--tok11-", u"-alt5", u"none"};
  uint64_t key = 0;
  size_t reported = 0;
  for (const std::u16string& image : images) {
    for (const std::u16string& commandLine : commandLines) {
      TestEvent event;
      Describe(event, kOperationTypeCreateProcess, ++key, 7, kStart)
          .Set(kFieldCanonicalImagePath, image)
          .Set(kEventCommandLine, commandLine);
      std::vector<uint32_t> expected;
      OracleResults oracle(*ruleSet, event);
      for (const auto& rule : ruleSet->Rules()) {
        if (rule->tree->Evaluate(oracle)) expected.push_back(rule->index + 1);
      }
      reported += expected.size();
      EXPECT_EQ(ReportedRules(EvaluateEvent(*ruleSet, event)), expected) << image.size() << " " << commandLine.size();
    }
  }
  EXPECT_EQ(reported, 4u);  // rules 4, 8, 1 and 12, of the shell
}

// A rule whose port test comes after a test with an effect (the flags of
// the target file create its entity; of equal cost, the right operand is
// read first) is tried as written: the effect happens as with a port test
// the index cannot take that answers the same for the ports tried (all the
// bits of 443 set).
TEST(EvaluationPlanTest, PortIndexKeepsTheEffectsOfOtherTests) {
  const auto ruleSetWith = [](const StreamWriter& portCondition, const std::string& text) {
    StreamWriter stream;
    stream
        .ConditionRecord(1, StreamWriter().SideField(kRowFlags, kSelectTargetFile), kWordContains, kParamNumber,
                         StreamWriter().Varint(1))
        .ConditionRecord(2, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(0))
        .Append(portCondition);
    return LoadRuleSet(stream.RuleRecord(text, WriteReportAction(MakeRuleId(1))).EndRecord());
  };
  const auto portCondition = [](uint32_t id, uint32_t word) {
    return StreamWriter().ConditionRecord(id, StreamWriter().Field(kRowRemotePort), word, kParamNumber,
                                          StreamWriter().Varint(443));
  };
  for (const std::string order : {"3&1", "1&3", "2&3&1", "2&1&3"}) {
    VexoPtr<CSystem> indexed = ruleSetWith(portCondition(3, kWordEquals), order);
    VexoPtr<CSystem> unindexed = ruleSetWith(portCondition(3, 0x04), order);
    uint64_t key = 0;
    for (const uint16_t port : {uint16_t{80}, uint16_t{443}, uint16_t{444}}) {
      size_t reports[2] = {};
      size_t index = 0;
      for (CSystem* ruleSet : {indexed.get(), unindexed.get()}) {
        TestEvent event;
        Describe(event, kOperationTypeCreateProcess, ++key, 9, kStart)
            .Set(kEventRemotePort, port)
            .Set(kFieldCanonicalTargetPath, u"C:\\x\\" + Numbered(port) + u".exe");
        reports[index++] = EvaluateEvent(*ruleSet, event).size();
      }
      EXPECT_EQ(reports[0], reports[1]) << order << " " << port;
      EXPECT_EQ(indexed->FileEntityCount(), unindexed->FileEntityCount()) << order << " " << port;
    }
    // The flags read first: every event's file.
    if (order == "3&1") {
      EXPECT_EQ(indexed->FileEntityCount(), 3u);
    }
  }
}

// ---- look-alikes ----------------------------------------------------------------------

// The bound never skips a reference that reaches the threshold: random pairs
// of short and long texts, every threshold.
TEST(EvaluationPlanTest, LookAlikeBoundNeverSkipsAReachingReference) {
  std::mt19937 random(20261214);
  const std::u16string alphabet = u"abcdeo0l1I.-\u043E\u0430";
  const auto text = [&](size_t maximum) {
    std::u16string made(std::uniform_int_distribution<size_t>(0, maximum)(random), u'a');
    for (char16_t& unit : made) unit = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    return made;
  };
  size_t reached = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t maximum = round % 10 == 0 ? 90 : 14;
    const std::u16string reference = text(maximum);
    const std::u16string tested = text(maximum);
    LikenessSubject subject;
    PrepareLikenessSubject(tested, subject);
    const uint32_t score = ComputeLikeness(reference, tested);
    for (uint32_t threshold : {0u, 1u, 50u, 66u, 75u, 84u, 85u, 90u, 99u, 100u, score, score + 1}) {
      const LikenessReference prepared = PrepareLikenessReference(reference, threshold);
      EXPECT_EQ(ComputeLikeness(prepared, subject), score);
      if (score >= threshold) {
        ++reached;
        EXPECT_TRUE(LikenessMayReach(prepared, subject)) << round << " " << threshold;
      }
    }
  }
  EXPECT_GT(reached, 400u);
}

// IsLike conditions through the rule set against their own operator: empty,
// short and long references and tested texts, thresholds from 0 to 100, a
// condition that wants the text not to imitate.
TEST(EvaluationPlanTest, LookAlikeConditionsAnswerAsTheirOperators) {
  const std::u16string longReference(70, u'a');
  const struct {
    uint32_t threshold;
    std::vector<std::u16string> references;
    uint64_t wanted;
  } conditions[] = {
      {85, {u"svchost.exe", u"lsass.exe"}, 1},
      {85, {u"svchost.exe", u"lsass.exe"}, 0},
      {0, {u"zzz"}, 1},
      {100, {u"svchost"}, 1},
      {60, {u"", u"explorer.exe"}, 1},
      {90, {longReference, u"b"}, 1},
      {50, {u"payp\u0430l"}, 1},
  };
  StreamWriter stream;
  uint32_t id = 0;
  for (const auto& c : conditions) {
    StreamWriter value;
    value.Field(kRowIsLike).Varint(c.threshold).Varint(c.references.size());
    for (const std::u16string& reference : c.references) value.WString(reference);
    value.SideField(kRowFileName, 1);
    stream.ConditionRecord(++id, value, kWordEquals, kParamNumber, StreamWriter().Varint(c.wanted));
    stream.RuleRecord(std::to_string(id), WriteReportAction(MakeRuleId(static_cast<uint8_t>(id))));
  }
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream.EndRecord());
  ASSERT_EQ(ruleSet->Rules().size(), std::size(conditions));

  const std::u16string targets[] = {u"C:\\x\\svch0st.exe", u"C:\\x\\svchost",     u"C:\\x\\",
                                    u"C:\\x\\lsass.exe",   u"C:\\x\\paypal",      u"C:\\x\\" + std::u16string(69, u'a'),
                                    u"C:\\x\\12-3.!",      u"C:\\x\\expl0rer.exe"};
  uint64_t key = 0;
  for (const std::u16string& target : targets) {
    TestEvent event;
    Describe(event, kOperationTypeCreateProcess, ++key, 7, kStart).Set(kFieldCanonicalTargetPath, target);
    std::vector<uint32_t> expected;
    TestEvalContext oracle(event);
    for (uint32_t condition = 1; condition <= id; ++condition) {
      const ConditionEntry* entry = ruleSet->FindCondition(condition);
      ASSERT_NE(entry, nullptr);
      if (entry->function(oracle, *entry->parameter, *entry->value)) expected.push_back(condition);
    }
    EXPECT_EQ(ReportedRules(EvaluateEvent(*ruleSet, event)), expected) << target.size();
  }
}

// IsLike at its threshold through the rule set: a score exactly at the
// threshold matches, one point more does not.
TEST(EvaluationPlanTest, LookAlikeAtExactlyTheThreshold) {
  // "abcdefghix" against "abcdefghij": edit 90, subsequence 90.
  const auto likeRule = [](uint32_t threshold) {
    StreamWriter stream;
    stream.ConditionRecord(1,
                           StreamWriter()
                               .Field(kRowIsLike)
                               .Varint(threshold)
                               .Varint(2)
                               .WString(u"zzzz")
                               .WString(u"abcdefghij")
                               .SideField(kRowFileName, 1),
                           kWordEquals, kParamNumber, StreamWriter().Varint(1));
    return LoadRuleSet(stream.RuleRecord("1", WriteReportAction(MakeRuleId(1))).EndRecord());
  };
  for (const auto& [threshold, reported] : {std::pair{90u, true}, std::pair{91u, false}}) {
    VexoPtr<CSystem> ruleSet = likeRule(threshold);
    TestEvent event;
    Describe(event, kOperationTypeCreateProcess, 1, 9, kStart)
        .Set(kFieldCanonicalTargetPath, std::u16string(u"C:\\abcdefghix"));
    EXPECT_EQ(EvaluateEvent(*ruleSet, event).size(), reported ? 1u : 0u) << threshold;
  }
}

}  // namespace
}  // namespace Vexo::Ioa
