// Rule-set evaluation end to end: streams written with the test writer,
// events played through CSystem::Evaluate, reports and entity state checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioa/engine/evaluation_context.h"
#include "ioa/engine/rule_set.h"
#include "ioa/engine/tests/rule_set_testing.h"
#include "ioa/engine/tests/test_fakes.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;

constexpr uint64_t kRuleSetStart = 1'700'000'000 * kSecond;
constexpr uint64_t kProcess = 4000;
constexpr uint64_t kChild = 4100;

StreamWriter RuleSetRef(uint32_t id) { return StreamWriter().Field(id); }
StreamWriter SideRef(uint32_t id, uint32_t side) { return StreamWriter().SideField(id, side); }
StreamWriter RuleSetText(std::u16string_view text) { return StreamWriter().WString(text); }
StreamWriter RuleSetNumber(uint64_t number) { return StreamWriter().Varint(number); }

// Condition records the tests combine.
StreamWriter& CommandLineContains(StreamWriter& stream, uint32_t id, std::u16string_view text) {
  return stream.ConditionRecord(id, RuleSetRef(kRowCommandLine), kWordContains, kParamText, RuleSetText(text));
}
StreamWriter& OperationClassIs(StreamWriter& stream, uint32_t id, uint32_t operationClass) {
  return stream.ConditionRecord(id, RuleSetRef(kRowOperation), kWordEquals, kParamNumber,
                                RuleSetNumber(operationClass));
}
StreamWriter& TagSetHolds(StreamWriter& stream, uint32_t id, uint32_t selector, uint32_t tagId) {
  return stream.ConditionRecord(id, SideRef(kRowTagSet, selector), kWordContains, kParamTagId, RuleSetNumber(tagId));
}

std::vector<uint8_t> RuleSetReportedRules(const std::vector<MatchReport>& reports) {
  std::vector<uint8_t> rules;
  for (const MatchReport& report : reports) rules.push_back(report.ruleId[0]);
  return rules;
}

TestEvent& WithCommandLine(TestEvent& event, std::u16string_view commandLine) {
  return event.Set(kEventCommandLine, std::u16string(commandLine));
}

// ---- reports, origins and tags ---------------------------------------------------------

class TaggingRuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StreamWriter stream;
    stream.VersionRecord(5);
    CommandLineContains(stream, 1, u"-enc");
    OperationClassIs(stream, 2, 0);  // CREATEPROCESS
    CommandLineContains(stream, 3, u"whoami");
    TagSetHolds(stream, 4, 0, 77);
    OperationClassIs(stream, 5, 10);  // SOCKET_USED
    stream.RuleRecord("1&2", WriteReportAction(MakeRuleId(0xA), {RuleSetRef(kRowCommandLine)}))
        .RuleRecord("3", WriteTagAction(0, 77, 10))
        .RuleRecord("4&5", WriteReportAction(MakeRuleId(0xC)))
        .EndRecord();
    ruleSet = LoadRuleSet(stream);
    ASSERT_EQ(ruleSet->Rules().size(), 3u);
  }

  VexoPtr<CSystem> ruleSet;
};

TEST_F(TaggingRuleSetTest, ReportsMatchesWithTheirOriginsInOrder) {
  // A process creation: the origin names the created process (field 2).
  TestEvent create;
  Describe(create, kOperationTypeCreateProcess, 101, kProcess, kRuleSetStart).Set(kFieldTargetProcessKey, kChild);
  WithCommandLine(create, u"powershell -ENC abc");
  std::vector<MatchReport> reports = EvaluateEvent(*ruleSet, create);
  ASSERT_EQ(RuleSetReportedRules(reports), std::vector<uint8_t>{0xA});
  EXPECT_EQ(reports[0].origins, (OriginSet{{101, kChild}}));
  EXPECT_EQ(reports[0].outputs.front(),
            (std::pair<std::u16string, std::u16string>{u"CommandLine", u"powershell -ENC abc"}));
  EXPECT_EQ(reports[0].ruleId, MakeRuleId(0xA));

  // The tag is set for the acting process; the reader compiled after the
  // writer sees it in the same event.
  TestEvent tagging;
  Describe(tagging, kOperationTypeSocketUsed, 102, kProcess, kRuleSetStart + kSecond);
  WithCommandLine(tagging, u"whoami /all");
  reports = EvaluateEvent(*ruleSet, tagging);
  ASSERT_EQ(RuleSetReportedRules(reports), std::vector<uint8_t>{0xC});
  EXPECT_EQ(reports[0].origins, (OriginSet{{102, kProcess}}));

  // A later event carries the tag's origin with its own.
  TestEvent later;
  Describe(later, kOperationTypeSocketUsed, 103, kProcess, kRuleSetStart + 10 * kSecond);
  reports = EvaluateEvent(*ruleSet, later);
  ASSERT_EQ(RuleSetReportedRules(reports), std::vector<uint8_t>{0xC});
  EXPECT_EQ(reports[0].origins, (OriginSet{{102, kProcess}, {103, kProcess}}));

  // Another process does not hold the tag.
  TestEvent other;
  Describe(other, kOperationTypeSocketUsed, 104, kProcess + 1, kRuleSetStart + 2 * kSecond);
  EXPECT_TRUE(EvaluateEvent(*ruleSet, other).empty());

  // A report of the tagged process that reads no tag names its own event
  // alone: the tag's origins read by the events before stay with them.
  TestEvent again;
  Describe(again, kOperationTypeCreateProcess, 105, kProcess, kRuleSetStart + 3 * kSecond)
      .Set(kFieldTargetProcessKey, kChild + 1);
  WithCommandLine(again, u"powershell -enc abc");
  reports = EvaluateEvent(*ruleSet, again);
  ASSERT_EQ(RuleSetReportedRules(reports), std::vector<uint8_t>{0xA});
  EXPECT_EQ(reports[0].origins, (OriginSet{{105, kChild + 1}}));
}

TEST_F(TaggingRuleSetTest, TagsExpireOnTheEventClock) {
  TestEvent tagging;
  Describe(tagging, kOperationTypeSocketUsed, 1, kProcess, kRuleSetStart);
  WithCommandLine(tagging, u"whoami");
  EvaluateEvent(*ruleSet, tagging);

  // Lifetime 10 s: live until 10 s after the tagging event, expired from then
  // on, whatever order the events come in.
  const struct {
    uint64_t time;
    bool reported;
  } reads[] = {
      {kRuleSetStart + 10 * kSecond - 1, true},
      {kRuleSetStart + 10 * kSecond, false},
      {kRuleSetStart + 5 * kSecond, false},  // erased by the expired read
  };
  uint64_t key = 10;
  for (const auto& read : reads) {
    TestEvent event;
    Describe(event, kOperationTypeSocketUsed, ++key, kProcess, read.time);
    EXPECT_EQ(EvaluateEvent(*ruleSet, event).size(), read.reported ? 1u : 0u) << read.time - kRuleSetStart;
  }
}

TEST_F(TaggingRuleSetTest, LeavesTheCallersListAloneWithoutMatches) {
  std::vector<MatchReport> reports(2);
  TestEvent quiet;
  Describe(quiet, kOperationTypeSocketUsed, 1, kProcess, kRuleSetStart);
  EXPECT_FALSE(ruleSet->Evaluate(quiet, reports));
  EXPECT_EQ(reports.size(), 2u);

  // An operation type outside the class table touches nothing.
  TestEvent unlisted;
  Describe(unlisted, kOperationTypePeMappedForWrite, 2, kProcess, kRuleSetStart);
  WithCommandLine(unlisted, u"whoami");
  EXPECT_FALSE(ruleSet->Evaluate(unlisted, reports));
  EXPECT_EQ(ruleSet->ProcessEntityCount(), 1u);  // the quiet event's process only
}

// Conditions are computed once per event: a tag set by a rule is seen by a
// later rule only if that rule's condition was not computed earlier in the
// event.
TEST(RuleSetEvaluationTest, ConditionResultsAreKeptForTheEvent) {
  StreamWriter stream;
  CommandLineContains(stream, 1, u"go");
  TagSetHolds(stream, 2, 0, 5);
  TagSetHolds(stream, 3, 0, 5);  // the same test under another id
  stream.RuleRecord("2", WriteReportAction(MakeRuleId(1)))
      .RuleRecord("1", WriteTagAction(0, 5, 0))
      .RuleRecord("2", WriteReportAction(MakeRuleId(2)))
      .RuleRecord("3", WriteReportAction(MakeRuleId(3)))
      .RuleRecord("1&1", WriteReportAction(MakeRuleId(4)))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  TestEvent first;
  Describe(first, kOperationTypeSocketUsed, 1, kProcess, kRuleSetStart);
  WithCommandLine(first, u"go");
  EXPECT_EQ(RuleSetReportedRules(EvaluateEvent(*ruleSet, first)), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(first.ReadsOf(kEventCommandLine), 1);

  // Nothing is kept for the process from one event to the next: the same
  // event evaluated again reads its command line again.
  EXPECT_EQ(RuleSetReportedRules(EvaluateEvent(*ruleSet, first)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(first.ReadsOf(kEventCommandLine), 2);
}

// ---- counted tags ---------------------------------------------------------------------

TEST(RuleSetEvaluationTest, CountedTagsCountExpireAndClear) {
  StreamWriter stream;
  OperationClassIs(stream, 1, 10);
  stream.ConditionRecord(2, StreamWriter().SideField(kRowCountedTags, 0).Varint(9), kWordGreaterEqual, kParamNumber,
                         RuleSetNumber(6));
  CommandLineContains(stream, 3, u"reset");
  stream.RuleRecord("1", WriteCountedTagAction(0, 9, 2, 60))
      .RuleRecord("2", WriteReportAction(MakeRuleId(1)))
      .RuleRecord("3", WriteClearCountedTagAction(0, 9))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  const auto evaluate = [&](uint64_t key, uint64_t time, std::u16string_view commandLine = u"") {
    TestEvent event;
    Describe(event, kOperationTypeSocketUsed, key, kProcess, time);
    WithCommandLine(event, commandLine);
    return EvaluateEvent(*ruleSet, event);
  };
  EXPECT_TRUE(evaluate(1, kRuleSetStart).empty());
  EXPECT_TRUE(evaluate(2, kRuleSetStart + kSecond).empty());
  std::vector<MatchReport> reports = evaluate(3, kRuleSetStart + 2 * kSecond);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].origins, (OriginSet{{1, kProcess}, {2, kProcess}, {3, kProcess}}));

  // Entries expire 60 s after their events: the count starts again.
  EXPECT_TRUE(evaluate(4, kRuleSetStart + 100 * kSecond).empty());
  EXPECT_TRUE(evaluate(5, kRuleSetStart + 101 * kSecond).empty());

  // A clear empties the counter (after it was counted in this event).
  reports = evaluate(6, kRuleSetStart + 102 * kSecond, u"reset");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].origins, (OriginSet{{4, kProcess}, {5, kProcess}, {6, kProcess}}));
  EXPECT_TRUE(evaluate(7, kRuleSetStart + 103 * kSecond).empty());
  VexoPtr<CProcess> process = ruleSet->FindProcessEntity(kProcess);
  ASSERT_TRUE(process);
  ASSERT_NE(process->CountedTags(), nullptr);
  EXPECT_EQ(process->CountedTags()->EntryCount(9), 1u);
}

// ---- entities -------------------------------------------------------------------------------

TEST(RuleSetEvaluationTest, ProcessEntitiesKeepFlagsUntilTheProcessIsCreatedAgain) {
  StreamWriter stream;
  CommandLineContains(stream, 1, u"mark");
  stream.ConditionRecord(2, SideRef(kRowFlags, 0), kWordContains, kParamNumber, RuleSetNumber(0x4));
  stream.RuleRecord("1", WriteFlagsAction(0, 0x4)).RuleRecord("2", WriteReportAction(MakeRuleId(1))).EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  uint64_t key = 0;
  const auto evaluate = [&](uint32_t operation, std::u16string_view commandLine = u"") {
    TestEvent event;
    ++key;
    Describe(event, operation, key, kProcess, kRuleSetStart + key * kSecond).Set(kFieldTargetProcessKey, kProcess);
    WithCommandLine(event, commandLine);
    return EvaluateEvent(*ruleSet, event).size();
  };
  EXPECT_EQ(evaluate(kOperationTypeSocketUsed), 0u);
  EXPECT_EQ(evaluate(kOperationTypeSocketUsed, u"mark"), 1u);
  EXPECT_EQ(evaluate(kOperationTypeSocketUsed), 1u);
  EXPECT_EQ(ruleSet->FindProcessEntity(kProcess)->Flags(), 0x4u);

  // A process end runs no rules but marks the process.
  EXPECT_EQ(evaluate(kOperationTypeEndProcess), 0u);
  EXPECT_TRUE(ruleSet->FindProcessEntity(kProcess)->Ended());

  // A new process under the same key starts empty.
  EXPECT_EQ(evaluate(kOperationTypeOnCreateProcess), 0u);
  EXPECT_EQ(ruleSet->FindProcessEntity(kProcess)->Flags(), 0u);
  EXPECT_FALSE(ruleSet->FindProcessEntity(kProcess)->Ended());
  EXPECT_EQ(evaluate(kOperationTypeSocketUsed), 0u);
}

TEST(RuleSetEvaluationTest, SelectorsPickTheEntitiesOfTheEvent) {
  // Every event tags the entities of selectors 1, 2, 3 and 4 with tag 1.
  StreamWriter stream;
  CommandLineContains(stream, 1, u"");
  stream.RuleRecord("1", WriteTagAction(1, 1, 0))
      .RuleRecord("1", WriteTagAction(2, 2, 0))
      .RuleRecord("1", WriteTagAction(3, 3, 0))
      .RuleRecord("1", WriteTagAction(4, 4, 0))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);
  const auto holds = [](const TagSet& tags, uint32_t tagId) {
    return tags && tags->HasTag(tagId, kRuleSetStart, nullptr);
  };

  TestEvent create;
  Describe(create, kOperationTypeCreateProcess, 1, kProcess, kRuleSetStart)
      .Set(kFieldTargetProcessKey, kChild)
      .Set(kFieldCanonicalImagePath, std::u16string(u"C:\\parent.exe"))
      .Set(kFieldCanonicalTargetPath, std::u16string(u"C:\\child.exe"));
  EvaluateEvent(*ruleSet, create);
  EXPECT_TRUE(holds(ruleSet->FindProcessEntity(kChild)->TagStore(), 1));
  EXPECT_EQ(ruleSet->FindProcessEntity(kChild)->ParentKey(), kProcess);
  EXPECT_TRUE(holds(ruleSet->TagStore(), 2));
  EXPECT_TRUE(holds(ruleSet->FindFileEntity(u"C:\\parent.exe")->TagStore(), 3));
  EXPECT_TRUE(holds(ruleSet->FindFileEntity(u"C:\\child.exe")->TagStore(), 4));
  EXPECT_FALSE(ruleSet->FindFileEntity(u"C:\\CHILD.EXE"));

  TestEvent login;
  Describe(login, kOperationTypeSessionLogins, 2, kProcess, kRuleSetStart)
      .Set(kFieldAddress, std::u16string(u"10.1.2.3"));
  EvaluateEvent(*ruleSet, login);
  VexoPtr<CIPAddress> address = ruleSet->FindIPAddressEntity(u"10.1.2.3");
  ASSERT_TRUE(address);
  EXPECT_TRUE(holds(address->TagStore(), 1));

  // The WMI monitor class acts for the process of field 2.
  StreamWriter wmiStream;
  CommandLineContains(wmiStream, 1, u"");
  wmiStream.RuleRecord("1", WriteTagAction(0, 9, 0)).EndRecord();
  VexoPtr<CSystem> wmiRuleSet = LoadRuleSet(wmiStream);
  TestEvent wmi;
  Describe(wmi, kOperationTypeWmiMonitor, 3, kProcess, kRuleSetStart).Set(kFieldTargetProcessKey, kChild);
  EvaluateEvent(*wmiRuleSet, wmi);
  EXPECT_TRUE(holds(wmiRuleSet->FindProcessEntity(kChild)->TagStore(), 9));
  EXPECT_FALSE(wmiRuleSet->FindProcessEntity(kProcess));
}

// An event without paths still has the file entities of selectors 1, 3 and 4:
// those of the empty path, one file for every event that names none.
TEST(RuleSetEvaluationTest, SelectorsGiveTheEmptyPathItsFileEntity) {
  StreamWriter stream;
  CommandLineContains(stream, 1, u"");
  TagSetHolds(stream, 2, 4, 8);  // the target file holds tag 8
  stream.RuleRecord("2", WriteReportAction(MakeRuleId(1)))
      .RuleRecord("1", WriteTagAction(1, 1, 0))
      .RuleRecord("1", WriteTagAction(3, 3, 0))
      .RuleRecord("1", WriteTagAction(4, 8, 60))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  TestEvent first;
  Describe(first, kOperationTypeSocketUsed, 1, kProcess, kRuleSetStart);
  EXPECT_TRUE(EvaluateEvent(*ruleSet, first).empty());
  VexoPtr<CFile> file = ruleSet->FindFileEntity(u"");
  ASSERT_TRUE(file);
  const TagSet tags = file->TagStore();
  ASSERT_TRUE(tags);
  for (uint32_t tagId : {1u, 3u, 8u}) EXPECT_TRUE(tags->HasTag(tagId, kRuleSetStart, nullptr)) << tagId;

  TestEvent second;
  Describe(second, kOperationTypeSocketUsed, 2, kProcess, kRuleSetStart + kSecond);
  EXPECT_EQ(EvaluateEvent(*ruleSet, second).size(), 1u);
}

TEST(RuleSetEvaluationTest, AFileCreatedOrModifiedAgainStartsEmpty) {
  StreamWriter stream;
  CommandLineContains(stream, 1, u"tagfile");
  TagSetHolds(stream, 2, 4, 8);  // the target file holds tag 8
  stream.RuleRecord("1", WriteTagAction(4, 8, 0)).RuleRecord("2", WriteReportAction(MakeRuleId(1))).EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  uint64_t key = 0;
  const auto evaluate = [&](uint32_t operation, std::u16string_view path, std::u16string_view commandLine = u"") {
    TestEvent event;
    Describe(event, operation, ++key, kProcess, kRuleSetStart).Set(kFieldCanonicalTargetPath, std::u16string(path));
    WithCommandLine(event, commandLine);
    return EvaluateEvent(*ruleSet, event).size();
  };
  EXPECT_EQ(evaluate(kOperationTypeMitreCreateFile, u"C:\\x\\doc.txt", u"tagfile"), 1u);
  EXPECT_EQ(evaluate(kOperationTypeOpenOnAccessFile, u"C:\\x\\doc.txt"), 1u);
  EXPECT_EQ(evaluate(kOperationTypeOpenOnAccessFile, u"C:\\X\\doc.txt"), 0u);  // another file
  EXPECT_EQ(evaluate(kOperationTypeMitreModifyFile, u"C:\\x\\doc.txt"), 0u);
  EXPECT_EQ(evaluate(kOperationTypeOpenOnAccessFile, u"C:\\x\\doc.txt"), 0u);
}

// Process tag stores are purged on the first process creation after the
// process map reaches a multiple of 500 entities; file tag stores whenever
// the file map does.
TEST(RuleSetEvaluationTest, TagStoresArePurgedEveryFiveHundredEntities) {
  StreamWriter stream;
  CommandLineContains(stream, 1, u"short");
  CommandLineContains(stream, 2, u"forever");
  stream.RuleRecord("1", WriteTagAction(0, 1, 1))
      .RuleRecord("2", WriteTagAction(0, 2, 0))
      .RuleRecord("1", WriteTagAction(4, 3, 1))
      .EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  const auto evaluate = [&](uint32_t operation, uint64_t process, uint64_t time, std::u16string_view commandLine,
                            std::u16string_view path = u"") {
    TestEvent event;
    Describe(event, operation, 1, process, time)
        .Set(kFieldTargetProcessKey, process)
        .Set(kFieldCanonicalTargetPath, std::u16string(path));
    WithCommandLine(event, commandLine);
    EvaluateEvent(*ruleSet, event);
  };
  evaluate(kOperationTypeSocketUsed, 1, kRuleSetStart, u"short", u"C:\\tagged.txt");
  evaluate(kOperationTypeSocketUsed, 2, kRuleSetStart, u"forever");
  for (uint64_t process = 3; process < 500; ++process) {
    evaluate(kOperationTypeOnCreateProcess, process, kRuleSetStart, u"");
  }
  EXPECT_EQ(ruleSet->ProcessEntityCount(), 499u);
  EXPECT_FALSE(ruleSet->TagPurgeDue());
  evaluate(kOperationTypeOnCreateProcess, 500, kRuleSetStart, u"");
  EXPECT_TRUE(ruleSet->TagPurgeDue());
  EXPECT_TRUE(ruleSet->FindProcessEntity(1)->TagStore());

  evaluate(kOperationTypeCreateProcess, 2, kRuleSetStart + 2 * kSecond, u"");
  EXPECT_FALSE(ruleSet->TagPurgeDue());
  EXPECT_FALSE(ruleSet->FindProcessEntity(1)->TagStore());  // expired: dropped
  EXPECT_TRUE(ruleSet->FindProcessEntity(2)->TagStore());   // never expires: kept

  // Files: the tagged file, that of the empty path (the object of the events
  // without a target path) and 497 others; the 500th store purges.
  for (int file = 0; file < 497; ++file) {
    evaluate(kOperationTypeMitreCreateFile, 7, kRuleSetStart + 2 * kSecond, u"",
             u"C:\\f\\" + std::u16string(1, u'A' + file % 26) + std::u16string(1, u'a' + file / 26));
  }
  EXPECT_EQ(ruleSet->FileEntityCount(), 499u);
  EXPECT_TRUE(ruleSet->FindFileEntity(u"C:\\tagged.txt")->TagStore());
  evaluate(kOperationTypeMitreCreateFile, 7, kRuleSetStart + 2 * kSecond, u"", u"C:\\f\\last");
  EXPECT_FALSE(ruleSet->FindFileEntity(u"C:\\tagged.txt")->TagStore());

  // A store a purge dropped and a later tag made again is purged again.
  evaluate(kOperationTypeSocketUsed, 1, kRuleSetStart + 2 * kSecond, u"short");
  ASSERT_TRUE(ruleSet->FindProcessEntity(1)->TagStore());
  for (uint64_t process = 501; process <= 1000; ++process) {
    evaluate(kOperationTypeOnCreateProcess, process, kRuleSetStart + 2 * kSecond, u"");
  }
  EXPECT_TRUE(ruleSet->TagPurgeDue());
  evaluate(kOperationTypeCreateProcess, 2, kRuleSetStart + 4 * kSecond, u"");
  EXPECT_FALSE(ruleSet->FindProcessEntity(1)->TagStore());
  EXPECT_TRUE(ruleSet->FindProcessEntity(2)->TagStore());
}

// A process that ended keeps its entity through the first purge that finds
// it ended and loses it at the next, so creating and ending many processes
// leaves the map bounded while live processes stay.
TEST(RuleSetEvaluationTest, EndedProcessesAreReleasedAtTheSecondPurgeAfterTheirEnd) {
  StreamWriter stream;
  CommandLineContains(stream, 1, u"tag");
  stream.RuleRecord("1", WriteTagAction(0, 1, 0)).EndRecord();
  VexoPtr<CSystem> ruleSet = LoadRuleSet(stream);

  constexpr uint64_t kLiveParent = 1;
  uint64_t eventKey = 0;
  const auto evaluate = [&](uint32_t operation, uint64_t acting, uint64_t target) {
    TestEvent event;
    ++eventKey;
    Describe(event, operation, eventKey, acting, kRuleSetStart + eventKey).Set(kFieldTargetProcessKey, target);
    WithCommandLine(event, u"tag");
    EvaluateEvent(*ruleSet, event);
  };
  // The parent creates each child, which starts, is tagged by an event and ends.
  const auto runChild = [&](uint64_t child) {
    evaluate(kOperationTypeCreateProcess, kLiveParent, child);
    evaluate(kOperationTypeOnCreateProcess, kLiveParent, child);
    evaluate(kOperationTypeSocketUsed, child, child);
    evaluate(kOperationTypeEndProcess, child, child);
  };
  evaluate(kOperationTypeOnCreateProcess, kLiveParent, kLiveParent);
  uint64_t child = 100;
  while (ruleSet->ProcessEntityCount() < 500) runChild(child++);
  const uint64_t endedBeforeFirstPurge = child - 1;
  runChild(child++);  // its creation purges: the ended are kept this round
  ASSERT_TRUE(ruleSet->FindProcessEntity(endedBeforeFirstPurge));
  EXPECT_TRUE(ruleSet->FindProcessEntity(endedBeforeFirstPurge)->TagStore());

  for (int round = 0; round < 6000; ++round) runChild(child++);
  EXPECT_FALSE(ruleSet->FindProcessEntity(endedBeforeFirstPurge));
  EXPECT_LT(ruleSet->ProcessEntityCount(), 1100u);
  ASSERT_TRUE(ruleSet->FindProcessEntity(kLiveParent));
  EXPECT_TRUE(ruleSet->FindProcessEntity(kLiveParent)->TagStore());
}

// ---- rule switches -----------------------------------------------------------------------

class RuleSwitchTest : public ::testing::Test {
 protected:
  // Rule 0 tags the process (tag 5), rule 1 reports it (rule-type flag 1),
  // rule 2 reports after a record 10 (flag 0), rule 3 after a record 11.
  void SetUp() override {
    StreamWriter stream;
    CommandLineContains(stream, 1, u"a");
    TagSetHolds(stream, 2, 0, 5);
    stream.RuleRecord("1", WriteTagAction(0, 5, 0))
        .RuleRecord("2", WriteReportAction(MakeRuleId(1)))
        .RuleTypeRecord(0)
        .RuleRecord("1", WriteReportAction(MakeRuleId(2)))
        .RuleTypeRecord(1)
        .RuleRecord("1", WriteReportAction(MakeRuleId(3)))
        .EndRecord();
    ruleSet = LoadRuleSet(stream);
    ASSERT_EQ(ruleSet->Rules().size(), 4u);
  }

  std::vector<uint8_t> Active() {
    std::vector<uint8_t> active;
    for (const auto& rule : ruleSet->Rules()) active.push_back(rule->active.load());
    return active;
  }

  std::vector<uint8_t> Reported() {
    TestEvent event;
    ++eventKey;
    Describe(event, kOperationTypeSocketUsed, eventKey, kProcess + eventKey, kRuleSetStart);
    WithCommandLine(event, u"a");
    return RuleSetReportedRules(EvaluateEvent(*ruleSet, event));
  }

  VexoPtr<CSystem> ruleSet;
  uint64_t eventKey = 0;
};

TEST_F(RuleSwitchTest, SwitchZeroTurnsOffReportRulesOfFlagOneAndTheirWriters) {
  EXPECT_EQ(Active(), (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(Reported(), (std::vector<uint8_t>{1, 2, 3}));

  ruleSet->ApplyRuleSwitches({}, 0);
  // Rule 1 is off, and with it rule 0, whose tag nothing active reads.
  EXPECT_EQ(Active(), (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(Reported(), (std::vector<uint8_t>{2}));

  ruleSet->ApplyRuleSwitches({}, 1);
  EXPECT_EQ(Active(), (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(Reported(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RuleSwitchTest, ListedRulesAreTurnedOffByTheirIdentity) {
  const RuleId off[] = {MakeRuleId(2), MakeRuleId(9)};
  ruleSet->ApplyRuleSwitches(off, 1);
  EXPECT_EQ(Active(), (std::vector<uint8_t>{1, 1, 0, 1}));

  const RuleId reader[] = {MakeRuleId(1)};
  ruleSet->ApplyRuleSwitches(reader, 1);
  EXPECT_EQ(Active(), (std::vector<uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(Reported(), (std::vector<uint8_t>{2, 3}));

  // A listed id is off whatever the switch says; the others follow it.
  ruleSet->ApplyRuleSwitches(off, 0);
  EXPECT_EQ(Active(), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(Reported().empty());
}

// ---- evaluation context --------------------------------------------------------------------

TEST(EvalContextTest, SplitsPathsIntoFileNamesAndExtensions) {
  VexoPtr<CSystem> ruleSet = LoadRuleSet(StreamWriter().EndRecord());
  struct Case {
    std::u16string_view path;
    std::u16string_view fileName;
    std::u16string_view extension;
    std::u16string_view upperExtension;
  };
  const Case cases[] = {
      {u"C:\\Dir\\Tool.Exe", u"Tool.Exe", u".Exe", u".EXE"},
      {u"C:\\dir.v2\\readme", u"readme", u".v2\\readme", u".V2\\README"},
      {u"C:\\dir\\readme", u"readme", u".", u"."},
      {u"", u"", u".", u"."},
      {u"tool.", u"tool.", u".", u"."},
  };
  for (const Case& c : cases) {
    TestEvent event;
    event.Set(kFieldCanonicalTargetPath, std::u16string(c.path));
    EvalContext context(*ruleSet, event);
    EXPECT_EQ(context.GetFileName(kPathTarget, false), c.fileName);
    EXPECT_EQ(context.GetExtension(kPathTarget, false), c.extension);
    EXPECT_EQ(context.GetExtension(kPathTarget, true), c.upperExtension);
    EXPECT_EQ(context.GetFileName(7, false), u"");  // no such path record: the empty path's parts
    EXPECT_EQ(context.GetExtension(7, false), u".");
    EXPECT_EQ(context.GetExtension(2, true), u".");
  }
}

TEST(EvalContextTest, ComparesTheInternalNameWithTheTargetFile) {
  VexoPtr<CSystem> ruleSet = LoadRuleSet(StreamWriter().EndRecord());
  struct Case {
    std::u16string_view internalName;
    std::u16string_view target;
    bool nameMatches;
    bool extensionMatches;
  };
  const Case cases[] = {
      {u"", u"C:\\a\\tool.exe", true, true},
      {u"TOOL.EXE", u"C:\\a\\tool.exe", true, true},
      {u"other.exe", u"C:\\a\\tool.exe", false, true},
      {u"tool.dll", u"C:\\a\\tool.exe", false, false},
      {u"tool", u"C:\\a\\tool.exe", false, true},  // no extension: "." always matches
      {u"x\\tool.exe", u"C:\\a\\tool.exe", true, true},
  };
  for (const Case& c : cases) {
    TestEvent event;
    event.Set(kFieldInternalName, std::u16string(c.internalName))
        .Set(kFieldCanonicalTargetPath, std::u16string(c.target));
    EvalContext context(*ruleSet, event);
    EXPECT_EQ(context.InternalNameMatches(), c.nameMatches)
        << std::string(c.internalName.begin(), c.internalName.end());
    EXPECT_EQ(context.InternalExtensionMatches(), c.extensionMatches)
        << std::string(c.internalName.begin(), c.internalName.end());
  }
}

// Answers every field without writing anything.
class SilentEvent final : public VexoObject<SilentEvent, IRuleEvent> {
 public:
  using VexoInterfaces = InterfaceMap<InterfaceEntry<IDataAccess>>;
  uint32_t GetValue(uint32_t, IVexoSerializable*) override { return VEXO_OK; }
  uint32_t SetValue(uint32_t, IVexoSerializable*) override { return VEXO_E_NOT_CACHED; }
  uint64_t GetEventTime() const override { return 0; }

 protected:
  void DestroySelf() override {}
};

// Texts are read once per event into cells the thread keeps from event to
// event (and, past the cells, into the context's own maps): each event sees
// its own texts, whatever the previous event left in the cells, and a
// context inside another keeps the outer one's texts intact.
TEST(EvalContextTest, ReadsEachTextOncePerEventAndNeverAnotherEventsText) {
  VexoPtr<CSystem> ruleSet = LoadRuleSet(StreamWriter().EndRecord());
  constexpr uint32_t kFirstCode = 200;
  constexpr uint32_t kTextCount = 40;  // more than the thread's cells
  const auto textOf = [](uint32_t code, size_t length) {
    std::u16string text(length, u'a' + static_cast<char16_t>(code % 26));
    text += u"\u00e9x";  // beyond ASCII: the text module's upper case
    return text;
  };
  const auto upperOf = [](uint32_t code, size_t length) {
    std::u16string text(length, u'A' + static_cast<char16_t>(code % 26));
    text += u"\u00c9X";
    return text;
  };
  TestEvent longTexts;
  TestEvent shortTexts;
  for (uint32_t code = kFirstCode; code < kFirstCode + kTextCount; ++code) {
    longTexts.Set(code, textOf(code, 300));
    shortTexts.Set(code, textOf(code, 1));
  }
  longTexts.Set(kFirstCode + 3, uint32_t{5});                    // a number: no text
  shortTexts.Set(kFirstCode + 3, std::u16string(u"no\0te", 5));  // a NUL inside stays

  {
    EvalContext context(*ruleSet, longTexts);
    std::vector<const std::u16string*> first;
    for (uint32_t code = kFirstCode; code < kFirstCode + kTextCount; ++code) {
      first.push_back(&context.GetText(code, false));
      const std::u16string expected = code == kFirstCode + 3 ? u"" : textOf(code, 300);
      const std::u16string upper = code == kFirstCode + 3 ? u"" : upperOf(code, 300);
      EXPECT_EQ(context.GetText(code, false), expected) << code;
      EXPECT_EQ(context.GetText(code, true), upper) << code;
    }
    EXPECT_EQ(context.GetText(kFirstCode + kTextCount, true), u"");  // not a field of the event
    for (uint32_t code = kFirstCode; code < kFirstCode + kTextCount; ++code) {
      EXPECT_EQ(&context.GetText(code, false), first[code - kFirstCode]) << code;
      EXPECT_EQ(longTexts.ReadsOf(code), 1) << code;
    }

    // An evaluation inside this one, on the same thread, of the other event.
    const std::u16string& outer = context.GetText(kFirstCode, true);
    {
      EvalContext inner(*ruleSet, shortTexts);
      EXPECT_EQ(inner.GetText(kFirstCode, false), textOf(kFirstCode, 1));
      EXPECT_EQ(inner.GetText(kFirstCode + 3, true), std::u16string(u"NO\0TE", 5));
    }
    EXPECT_EQ(outer, upperOf(kFirstCode, 300));
    EXPECT_EQ(context.GetText(kFirstCode + 1, false), textOf(kFirstCode + 1, 300));
  }

  // The next events on the thread: the cells hold the texts of the one
  // before (in another order), and a field that is no text reads empty.
  {
    EvalContext context(*ruleSet, shortTexts);
    for (uint32_t code = kFirstCode + kTextCount; code-- > kFirstCode;) {
      const std::u16string expected = code == kFirstCode + 3 ? std::u16string(u"no\0te", 5) : textOf(code, 1);
      EXPECT_EQ(context.GetText(code, true), code == kFirstCode + 3 ? std::u16string(u"NO\0TE", 5) : upperOf(code, 1));
      EXPECT_EQ(context.GetText(code, false), expected) << code;
    }
  }
  {
    EvalContext context(*ruleSet, longTexts);
    for (uint32_t code = kFirstCode + kTextCount; code-- > kFirstCode;) {
      EXPECT_EQ(context.GetText(code, false), code == kFirstCode + 3 ? u"" : textOf(code, 300)) << code;
    }
  }
  // A cell gives back the storage of a long text before the next event.
  {
    TestEvent huge;
    huge.Set(kFirstCode, std::u16string(100'000, u'x'));
    EvalContext context(*ruleSet, huge);
    EXPECT_EQ(context.GetText(kFirstCode, true).size(), 100'000u);
  }
  {
    EvalContext context(*ruleSet, shortTexts);
    EXPECT_EQ(context.GetText(kFirstCode, true), upperOf(kFirstCode, 1));
    EXPECT_LE(context.GetText(kFirstCode, false).capacity(), kKeptTextUnits);
    EXPECT_LE(context.GetText(kFirstCode, true).capacity(), kKeptTextUnits);
  }
  // An event that answers without writing (as a level does for a value
  // object of another type than its field's): every text is empty.
  SilentEvent silent;
  EvalContext context(*ruleSet, silent);
  for (uint32_t code = kFirstCode; code < kFirstCode + kTextCount; ++code) {
    EXPECT_EQ(context.GetText(code, false), u"") << code;
    EXPECT_EQ(context.GetText(code, true), u"") << code;
  }
}

TEST(EvalContextTest, AsksTheAnalysisServiceOnceForAnUnknownDigest) {
  FakeControllerServices services;
  VexoPtr<CSystem> ruleSet = LoadRuleSet(StreamWriter().EndRecord(), &services);
  TestEvent event;
  event.Set(kFieldCanonicalImagePath, std::u16string(u"C:\\a.exe")).Set(kFieldUserToken, uint32_t{7});
  {
    EvalContext context(*ruleSet, event);
    EXPECT_EQ(context.GetImageMd5Text(0, false), std::u16string(32, u'0'));
    EXPECT_EQ(context.GetImageMd5Text(0, true), std::u16string(32, u'0'));
    EXPECT_EQ(context.GetImageMd5Text(1, false), std::u16string(32, u'0'));  // no target path: not asked
    EXPECT_EQ(services.goodwarePaths, std::vector<std::u16string>{u"C:\\a.exe"});
  }
  services.goodwareDigest = std::array<uint8_t, 16>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                                    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
  EvalContext context(*ruleSet, event);
  EXPECT_EQ(context.GetImageMd5Text(0, false), u"0123456789abcdef00112233445566ff");
  EXPECT_EQ(context.GetImageMd5Text(0, true), u"0123456789ABCDEF00112233445566FF");
  EXPECT_EQ(services.goodwarePaths.size(), 2u);
}

}  // namespace
}  // namespace Vexo::Ioa
