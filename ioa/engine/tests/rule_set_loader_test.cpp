// Compiling signature streams: the record loop, the builders that drop what
// they cannot build, and streams that are cut short or malformed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ioa/engine/rule_set.h"
#include "ioa/engine/tests/rule_set_testing.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;

// File-unique helpers, each encoding one field reference, text or number as a StreamWriter piece.
StreamWriter RuleSetLoaderRef(uint32_t id) { return StreamWriter().Field(id); }
StreamWriter RuleSetLoaderText(std::u16string_view text) { return StreamWriter().WString(text); }
StreamWriter RuleSetLoaderNumber(uint64_t number) { return StreamWriter().Varint(number); }

// Condition 1: the command line contains "x".
StreamWriter& WithConditionOne(StreamWriter& stream) {
  // Appends the condition record to the caller's stream and returns that stream, so further
  // records chain on. Rules name this condition "1".
  return stream.ConditionRecord(1, RuleSetLoaderRef(kRowCommandLine), kWordContains, kParamText,
                                RuleSetLoaderText(u"x"));
}

// A report action whose rule id comes from number. RuleIdsOf reads that number back as the first
// byte of the compiled rule's identity.
StreamWriter Report(uint8_t number) { return WriteReportAction(MakeRuleId(number)); }

// Lists each compiled rule's first identity byte, in the order the rule set holds the rules.
std::vector<uint8_t> RuleIdsOf(CSystem& ruleSet) {
  std::vector<uint8_t> ids;
  for (const auto& rule : ruleSet.Rules()) ids.push_back(rule->extras->identity[0]);
  return ids;
}

// One load case: the stream, the version LoadRuleSet must report (nullopt when the load fails),
// and the rules expected.
struct LoadCase {
  const char* name;
  StreamWriter stream;
  std::optional<uint32_t> version;
  std::vector<uint8_t> rules;  // first byte of each compiled rule's id, in order
};

TEST(RuleSetLoaderTest, FollowsTheRecordsOfTheStream) {
  StreamWriter withCondition;
  WithConditionOne(withCondition);

  std::vector<LoadCase> cases;
  cases.push_back({"end record only", StreamWriter().EndRecord(), 0, {}});
  // The version is reported, and loading continues through the condition and rule to the end
  // record, so rule 1 is compiled.
  cases.push_back({"version that goes on",
                   StreamWriter().VersionRecord(7, 1, 99).Append(withCondition).RuleRecord("1", Report(1)).EndRecord(),
                   7,
                   {1}});
  // The version record stops the load. The rule after it is never compiled, and the three 0xFF
  // bytes are never read, yet the load succeeds with version 9.
  cases.push_back({"version that ends the load: nothing after it is read",
                   StreamWriter().VersionRecord(9, 0).RuleRecord("1", Report(1)).Raw({0xFF, 0xFF, 0xFF}),
                   9,
                   {}});
  cases.push_back({"version that ends the load after rules",
                   StreamWriter().Append(withCondition).RuleRecord("1", Report(1)).VersionRecord(4, 2),
                   4,
                   {1}});
  // Record types 77 and 255 are stepped over by their lengths, and the records after them still
  // load.
  cases.push_back({"unknown and skipped types",
                   StreamWriter()
                       .Record(77, StreamWriter().Raw({1, 2, 3}))
                       .Record(255, StreamWriter().Raw({0xFF}))
                       .Append(withCondition)
                       .RuleRecord("1", Report(1))
                       .EndRecord(),
                   0,
                   {1}});
  // Three extra bytes after the parameter do not stop the condition from compiling. Only a payload
  // that ends too early is refused, as the case below shows.
  cases.push_back({"trailing bytes in a condition payload",
                   StreamWriter()
                       .Record(0, StreamWriter()
                                      .Varint(1)
                                      .Field(kRowCommandLine)
                                      .Varint(kWordContains)
                                      .Varint(kParamText)
                                      .WString(u"x")
                                      .Raw({9, 9, 9}))
                       .RuleRecord("1", Report(1))
                       .EndRecord(),
                   0,
                   {1}});
  // "1&2" names condition 2, which no record defined, so that rule is dropped. Rule 2 then takes
  // index 0, as the index check after the loop requires.
  cases.push_back(
      {"a rule naming a missing condition is dropped and takes no index",
       StreamWriter().Append(withCondition).RuleRecord("1&2", Report(1)).RuleRecord("1", Report(2)).EndRecord(),
       0,
       {2}});
  // Each refused rule carries only its action kind. It is dropped alone, and the report on rule 3
  // after them still compiles.
  cases.push_back({"action kinds 5, 6, 7 and 12 are refused",
                   StreamWriter()
                       .Append(withCondition)
                       .RuleRecord("1", StreamWriter().Varint(5))
                       .RuleRecord("1", StreamWriter().Varint(6))
                       .RuleRecord("1", StreamWriter().Varint(7))
                       .RuleRecord("1", StreamWriter().Varint(12))
                       .RuleRecord("1", Report(3))
                       .EndRecord(),
                   0,
                   {3}});
  // A single output naming row 9999, which the field table lacks, drops the whole report, even
  // though its second output is valid.
  cases.push_back({"a report whose output names no field is dropped",
                   StreamWriter()
                       .Append(withCondition)
                       .RuleRecord("1", WriteReportAction(MakeRuleId(1),
                                                          {RuleSetLoaderRef(9999), RuleSetLoaderRef(kRowCommandLine)}))
                       .RuleRecord("1", WriteReportAction(MakeRuleId(2), {RuleSetLoaderRef(kRowCommandLine)}))
                       .EndRecord(),
                   0,
                   {2}});
  // Condition 1 refers to row 9999, and condition 2 has parameter kind 99. Both are dropped, and
  // their rules with them, so the load succeeds with no rules.
  cases.push_back({"conditions whose value or parameter cannot be built are dropped",
                   StreamWriter()
                       .ConditionRecord(1, RuleSetLoaderRef(9999), kWordContains, kParamText, RuleSetLoaderText(u"x"))
                       .ConditionRecord(2, RuleSetLoaderRef(kRowCommandLine), kWordContains, 99,
                                        RuleSetLoaderText(u"x"))
                       .RuleRecord("1", Report(1))
                       .RuleRecord("2", Report(2))
                       .EndRecord(),
                   0,
                   {}});
  // The payload stops after the word, with no kind and no parameter behind it.
  cases.push_back({"a condition payload that ends early is dropped",
                   StreamWriter()
                       .Record(0, StreamWriter().Varint(1).Field(kRowCommandLine).Varint(kWordContains))
                       .RuleRecord("1", Report(1))
                       .EndRecord(),
                   0,
                   {}});
  // The action is cut after its tag and a 0, so that rule is dropped and the next rule still
  // compiles as rule 2.
  cases.push_back({"a rule payload that ends inside its action is dropped",
                   StreamWriter()
                       .Append(withCondition)
                       .Record(1, StreamWriter().String("1").Varint(kActionTag).Varint(0))
                       .RuleRecord("1", Report(2))
                       .EndRecord(),
                   0,
                   {2}});
  // A type 2 record with list id 1 claims 1000000 texts but holds one. The record is dropped, and
  // the condition and rule after it load.
  cases.push_back({"a list payload whose count exceeds its bytes is dropped",
                   StreamWriter()
                       .Record(2, StreamWriter().Varint(1).Varint(1000000).WString(u"a"))
                       .Append(withCondition)
                       .RuleRecord("1", Report(1))
                       .EndRecord(),
                   0,
                   {1}});
  {
    // Count and IsLike around Count and IsLike ... around the command line,
    // nested far deeper than any stack holds when read level by level.
    constexpr int kLevels = 50000;
    constexpr uint32_t kRowCount = 79;  // computed u32: character, inner text
    // Each level wraps the next: Count with the character 'a', or IsLike with 0 and an empty text
    // list. After 50000 levels the command line is innermost.
    StreamWriter deepCount;
    StreamWriter deepIsLike;
    for (int level = 0; level < kLevels; ++level) {
      deepCount.Field(kRowCount).Varint('a');
      deepIsLike.Field(kRowIsLike).Varint(0).WStringList({});
    }
    deepCount.Field(kRowCommandLine);
    deepIsLike.Field(kRowCommandLine);
    // Condition 3 is Count wrapped around the command line just once, so only it and rule 3
    // compile. The two deep conditions are dropped with their rules.
    cases.push_back({"values nested without bound are dropped",
                     StreamWriter()
                         .ConditionRecord(1, deepCount, kWordEquals, kParamNumber, RuleSetLoaderNumber(0))
                         .ConditionRecord(2, deepIsLike, kWordEquals, kParamNumber, RuleSetLoaderNumber(1))
                         .ConditionRecord(3, RuleSetLoaderRef(kRowCount).Varint('a').Field(kRowCommandLine),
                                          kWordEquals, kParamNumber, RuleSetLoaderNumber(0))
                         .RuleRecord("1", Report(1))
                         .RuleRecord("2", Report(2))
                         .RuleRecord("3", Report(3))
                         .EndRecord(),
                     0,
                     {3}});
  }
  // With no end record the load fails and reports no version, even though every record before was
  // well formed.
  cases.push_back({"no end record",
                   StreamWriter().VersionRecord(3).Append(withCondition).RuleRecord("1", Report(1)),
                   std::nullopt,
                   {}});
  cases.push_back({"empty stream", StreamWriter(), std::nullopt, {}});
  // Type 2 with a stated length of 100, but only two payload bytes follow.
  cases.push_back({"a record that crosses the end",
                   StreamWriter().VersionRecord(3).Varint(2).Varint(100).Raw({1, 2}),
                   std::nullopt,
                   {}});
  // 0x80 has the varint continuation bit set, and no byte follows it.
  cases.push_back({"a type cut inside its varint", StreamWriter().VersionRecord(3).Raw({0x80}), std::nullopt, {}});
  cases.push_back(
      {"a length cut inside its varint", StreamWriter().VersionRecord(3).Varint(1).Raw({0xFF}), std::nullopt, {}});
  // The version record holds only the version, without the flag that must follow it, and the whole
  // load fails.
  cases.push_back({"a version record without its flag",
                   StreamWriter().Record(3, StreamWriter().Varint(5)).EndRecord(),
                   std::nullopt,
                   {}});
  // Type 20 with an empty payload. The index record needs a value, so the load fails.
  cases.push_back(
      {"an index record without its value", StreamWriter().Record(20, StreamWriter()).EndRecord(), std::nullopt, {}});

  for (const LoadCase& c : cases) {
    std::optional<uint32_t> version;
    // LoadRuleSet gives a rule set on failure too. Rules are compared only when a version came
    // back, but each rule's index must equal its position either way.
    VexoPtr<CSystem> ruleSet = LoadRuleSet(c.stream, nullptr, &version);
    EXPECT_EQ(version, c.version) << c.name;
    if (version) {
      EXPECT_EQ(RuleIdsOf(*ruleSet), c.rules) << c.name;
    }
    for (size_t i = 0; i < ruleSet->Rules().size(); ++i) EXPECT_EQ(ruleSet->Rules()[i]->index, i) << c.name;
  }
}

// Every prefix of a stream is a truncated stream: it fails the load without
// reading a byte past its end (the copies are exact, so an overread is seen
// by the address checker), and so does every stream with one byte changed.
TEST(RuleSetLoaderTest, CutOrDamagedStreamsNeverReadPastTheirEnd) {
  // Mixes the record kinds the loader reads: version, named list, conditions on a named list, on a
  // counted-tag value and on an IsLike value, rule type, index, and rules with report, counted-tag
  // and text actions.
  StreamWriter stream;
  stream.VersionRecord(12)
      .NamedListRecord(4, {u"alpha", u"beta"})
      .ConditionRecord(1, RuleSetLoaderRef(kRowCommandLine), kWordContains, kParamNamedList, RuleSetLoaderNumber(4))
      .ConditionRecord(2, StreamWriter().SideField(kRowCountedTags, 0).Varint(9), kWordGreaterEqual, kParamNumber,
                       RuleSetLoaderNumber(3))
      .ConditionRecord(
          3, StreamWriter().Field(kRowIsLike).Varint(80).WStringList({u"svchost.exe"}).SideField(kRowFileName, 0),
          kWordEquals, kParamNumber, RuleSetLoaderNumber(1))
      .RuleTypeRecord(0)
      .IndexRecord(5)
      .RuleRecord("1&(2|!3)", WriteReportAction(MakeRuleId(1),
                                                {RuleSetLoaderRef(kRowCommandLine), RuleSetLoaderRef(kRowDirection)}))
      .RuleRecord("1", WriteCountedTagAction(0, 9, 1, 60))
      .RuleRecord("3", WriteTextsAction({u"a", u"b"}))
      .EndRecord();
  const std::vector<uint8_t>& full = stream.Bytes();

  std::optional<uint32_t> version;
  // The whole stream must load, with its three rules, before its cut and damaged copies are tried.
  VexoPtr<CSystem> complete = LoadRuleSet(stream, nullptr, &version);
  ASSERT_EQ(version, 12u);
  ASSERT_EQ(complete->Rules().size(), 3u);

  // Length stops one short of the full stream, so every load here lacks at least the last byte and
  // must fail.
  for (size_t length = 0; length < full.size(); ++length) {
    auto ruleSet = VexoPtr<CSystem>::Adopt(new CSystem(nullptr));
    const std::unique_ptr<uint8_t[]> prefix(new uint8_t[length + 1]);
    std::copy(full.begin(), full.begin() + static_cast<ptrdiff_t>(length), prefix.get());
    EXPECT_FALSE(ruleSet->LoadSignatures(prefix.get(), length)) << length;
  }
  // Every byte in turn is set to 0x00, 0x7F and 0xFF. Results are not checked: each load must only
  // finish, throwing nothing but regex_error.
  for (size_t position = 0; position < full.size(); ++position) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      std::vector<uint8_t> damaged = full;
      damaged[position] = value;
      auto ruleSet = VexoPtr<CSystem>::Adopt(new CSystem(nullptr));
      const std::unique_ptr<uint8_t[]> exact(new uint8_t[damaged.size()]);
      std::copy(damaged.begin(), damaged.end(), exact.get());
      try {
        ruleSet->LoadSignatures(exact.get(), damaged.size());
      } catch (const std::regex_error&) {
        // A damaged byte may turn a parameter into an invalid pattern, which
        // the loader raises to its caller.
      }
    }
  }
  // A null buffer of length 0 fails the load.
  EXPECT_FALSE(VexoPtr<CSystem>::Adopt(new CSystem(nullptr))->LoadSignatures(nullptr, 0));
}

TEST(RuleSetLoaderTest, NamedListsAreReplacedAndCopiedWhenAConditionIsCompiled) {
  const StreamWriter stream =
      StreamWriter()
          .NamedListRecord(4, {u"one"})
          .NamedListRecord(4, {u"two", u"three"})
          .ConditionRecord(1, RuleSetLoaderRef(kRowCommandLine), kWordEquals, kParamNamedList, RuleSetLoaderNumber(4))
          .ConditionRecord(2, RuleSetLoaderRef(kRowCommandLine), kWordEquals, kParamNamedList, RuleSetLoaderNumber(8))
          .NamedListRecord(4, {u"later"})
          .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  const auto& lists = ruleSet->NamedLists();
  // List 4 is defined three times, and the map keeps the last record, even though it comes after
  // both conditions.
  EXPECT_EQ(lists.at(4), std::vector<std::u16string>{u"later"});
  // An id no record defined gives an empty list, and an entry for it.
  EXPECT_EQ(lists.at(8), std::vector<std::u16string>{});

  const ConditionEntry* condition = ruleSet->FindCondition(1);
  ASSERT_NE(condition, nullptr);
  // Condition 1 was compiled while list 4 held the second record's texts. Its copy has those,
  // upper-cased, and not "later".
  const auto& parameter = static_cast<const CTParam<std::vector<std::u16string>>&>(*condition->parameter);
  EXPECT_EQ(parameter.Parameter(), (std::vector<std::u16string>{u"TWO", u"THREE"}));
}

// Every condition that names a list gets a copy of its own. Past the load's
// budget for those copies the conditions are dropped and the load goes on: a
// short stream naming one long list many times cannot take memory without
// bound.
TEST(RuleSetLoaderTest, CopiesOfNamedListsStopAtTheLoadsBudget) {
  // Empty texts, one stream byte each; the third copy passes the budget.
  const size_t texts = CSystem::kNamedListCopyBudget / sizeof(std::u16string) / 3 + 1;
  // Worked budget: with budget B, each copy costs texts × sizeof(std::u16string), just over B/3.
  // Two copies fit, and the third passes B. So conditions 1 and 2 keep copies, and 3 and 4 are
  // dropped.
  const std::vector<uint8_t> emptyTexts(texts, 0);
  StreamWriter stream;
  // Named list record: id 4, the text count, then one zero byte per empty text.
  stream.Record(2, StreamWriter().Varint(4).Varint(texts).Raw(emptyTexts));
  constexpr uint32_t kWordInOrder = 0x09;
  for (uint32_t id = 1; id <= 4; ++id) {
    stream.ConditionRecord(id, RuleSetLoaderRef(kRowCommandLine), kWordInOrder, kParamNamedList,
                           RuleSetLoaderNumber(4));
  }
  // Condition 5 has a text parameter, not a list, so it needs no copy. It is kept after the budget
  // is spent, which shows the load goes on.
  stream.ConditionRecord(5, RuleSetLoaderRef(kRowCommandLine), kWordContains, kParamText, RuleSetLoaderText(u"x"));
  // Rule 3 sits on a dropped condition. Rules 2 and 5 remain, so the id of rule 5 is found at
  // position 1.
  stream.RuleRecord("2", Report(2)).RuleRecord("3", Report(3)).RuleRecord("5", Report(5)).EndRecord();
  std::optional<uint32_t> version;
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream, nullptr, &version);
  EXPECT_EQ(version, 0u);
  EXPECT_NE(ruleSet->FindCondition(1), nullptr);
  EXPECT_NE(ruleSet->FindCondition(2), nullptr);
  EXPECT_EQ(ruleSet->FindCondition(3), nullptr);
  EXPECT_EQ(ruleSet->FindCondition(4), nullptr);
  EXPECT_NE(ruleSet->FindCondition(5), nullptr);
  // The rule on a dropped condition is dropped with it.
  ASSERT_EQ(ruleSet->Rules().size(), 2u);
  EXPECT_EQ(ruleSet->Rules()[1]->extras->identity, MakeRuleId(5));
}

// A condition record of an id seen before replaces the condition (its old
// value and parameter are released: the leak checker sees it), keeping its
// place in the caches.
TEST(RuleSetLoaderTest, ALaterConditionOfTheSameIdReplacesTheEarlier) {
  const StreamWriter stream =
      StreamWriter()
          .ConditionRecord(1, RuleSetLoaderRef(kRowCommandLine), kWordContains, kParamText, RuleSetLoaderText(u"old"))
          .ConditionRecord(2, RuleSetLoaderRef(kRowDirection), kWordEquals, kParamNumber, RuleSetLoaderNumber(2))
          .ConditionRecord(1, RuleSetLoaderRef(kRowCommandLine), kWordContains, kParamText, RuleSetLoaderText(u"new"))
          .RuleRecord("1", WriteReportAction(MakeRuleId(1)))
          .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  // Two slots: the second condition 1 takes over slot 0 instead of opening a third.
  ASSERT_EQ(ruleSet->ConditionSlotCount(), 2u);
  EXPECT_EQ(ruleSet->FindCondition(1)->slot, 0u);
  EXPECT_EQ(ruleSet->FindCondition(2)->slot, 1u);

  TestEvent oldEvent;
  Describe(oldEvent, kOperationTypeSocketUsed, 1, 100, kSecond).Set(kEventCommandLine, std::u16string(u"old"));
  // The first condition 1, looking for "old", is gone, so an event with "old" gives no report.
  EXPECT_TRUE(EvaluateEvent(*ruleSet, oldEvent).empty());
  TestEvent newEvent;
  Describe(newEvent, kOperationTypeSocketUsed, 2, 100, kSecond).Set(kEventCommandLine, std::u16string(u"new"));
  // The replacing condition, looking for "new", does match.
  EXPECT_EQ(EvaluateEvent(*ruleSet, newEvent).size(), 1u);
}

TEST(RuleSetLoaderTest, RuleTypeAndIndexRecordsApplyToTheRulesAfterThem) {
  const StreamWriter outputsA = RuleSetLoaderRef(kRowCommandLine);
  const StreamWriter outputsB = StreamWriter().SideField(kRowParentPath, 0);
  StreamWriter stream;
  stream.VersionRecord(4);
  // Rule 1 comes before any rule type or index record. Rule 2 comes after type 0 and index 7, and
  // rule 3 after type 1, with index 7 still in force.
  WithConditionOne(stream)
      .RuleRecord("1", WriteReportAction(MakeRuleId(1), {outputsA, outputsB}))
      .RuleTypeRecord(0)
      .IndexRecord(7)
      .RuleRecord("1", WriteReportAction(MakeRuleId(2), {outputsA, outputsB}))
      .RuleTypeRecord(1)
      .RuleRecord("1", WriteReportAction(MakeRuleId(3)))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  ASSERT_EQ(ruleSet->Rules().size(), 3u);
  // Rule 1 has type flag 1 even though no rule type record came before it.
  EXPECT_EQ(ruleSet->Rules()[0]->extras->ruleTypeFlag, 1u);
  EXPECT_EQ(ruleSet->Rules()[1]->extras->ruleTypeFlag, 0u);
  EXPECT_EQ(ruleSet->Rules()[2]->extras->ruleTypeFlag, 1u);

  TestEvent event;
  Describe(event, kOperationTypeSocketUsed, 1, 100, kSecond)
      .Set(kEventCommandLine, std::u16string(u"run x"))
      .Set(kFieldCanonicalImagePath, std::u16string(u"C:\\a.exe"));
  const std::vector<MatchReport> reports = EvaluateEvent(*ruleSet, event);
  using Outputs = std::vector<std::pair<std::u16string, std::u16string>>;
  ASSERT_EQ(reports.size(), 3u);
  // Each report lists its named outputs, then RuleIndex only when an index record came before the
  // rule, then FileVersion from the version record, then RuleType.
  EXPECT_EQ(reports[0].outputs, (Outputs{{u"CommandLine", u"run x"},
                                         {u"ParentPath", u"C:\\a.exe"},
                                         {u"FileVersion", u"4"},
                                         {u"RuleType", u"1"}}));
  EXPECT_EQ(reports[1].outputs, (Outputs{{u"CommandLine", u"run x"},
                                         {u"ParentPath", u"C:\\a.exe"},
                                         {u"RuleIndex", u"7"},
                                         {u"FileVersion", u"4"},
                                         {u"RuleType", u"0"}}));
  // Rule 3 was written with no outputs, so only the appended entries remain. The index 7 still
  // applies after the rule type changed.
  EXPECT_EQ(reports[2].outputs, (Outputs{{u"RuleIndex", u"7"}, {u"FileVersion", u"4"}, {u"RuleType", u"1"}}));
  EXPECT_EQ(reports[2].ruleId, MakeRuleId(3));
}

TEST(RuleSetLoaderTest, FillsTheDependencyMapsThatRuleSwitchesUse) {
  // Condition 2 reads tag 5 (a tag-set parameter), condition 3 reads counter
  // 6 (a counted-tag value).
  StreamWriter stream;
  WithConditionOne(stream)
      .ConditionRecord(2, StreamWriter().SideField(kRowTagSet, 0), kWordContains, kParamTagId, RuleSetLoaderNumber(5))
      .ConditionRecord(3, StreamWriter().SideField(kRowCountedTags, 0).Varint(6), kWordGreaterEqual, kParamNumber,
                       RuleSetLoaderNumber(1))
      .RuleRecord("1", WriteTagAction(0, 5, 0))            // 0 writes 5
      .RuleRecord("2", WriteCountedTagAction(0, 6, 1, 0))  // 1 reads 5, writes 6
      .RuleRecord("3", WriteReportAction(MakeRuleId(1)))   // 2 reads 6
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  ASSERT_EQ(ruleSet->Rules().size(), 3u);

  // DisableRule clears bits in the vector it is given, one bit per rule, starting from all
  // enabled.
  std::vector<bool> bits(3, true);
  ruleSet->DisableRule(0, bits);  // the only writer of 5 goes; its reader stays
  EXPECT_EQ(bits, (std::vector<bool>{false, true, true}));

  // Bits are reset to all enabled so the second call is judged on its own.
  bits.assign(3, true);
  ruleSet->DisableRule(2, bits);  // the last reader goes: the writers follow, in a chain
  EXPECT_EQ(bits, (std::vector<bool>{false, false, false}));
}

}  // namespace
}  // namespace Vexo::Ioa
