// Evaluations from several threads at once on one rule set, the way the
// controller runs them under its shared lock: entities are created and
// replaced, tags and counted tags set, read, expired and purged, and rule
// switches flipped, all at the same time. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ioa/engine/rule_set.h"
#include "ioa/engine/tests/rule_set_testing.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;

constexpr uint64_t kRuleSetThreadsStart = 1'700'000'000 * kSecond;
constexpr int kThreads = 4;
constexpr int kEventsPerThread = 700;
constexpr uint64_t kSharedProcesses = 16;

StreamWriter RuleSetThreadsText(std::u16string_view text) { return StreamWriter().WString(text); }
StreamWriter RuleSetThreadsNumber(uint64_t number) { return StreamWriter().Varint(number); }

StreamWriter ContendedStream() {
  StreamWriter stream;
  const StreamWriter commandLine = StreamWriter().Field(kRowCommandLine);
  stream.ConditionRecord(1, commandLine, kWordContains, kParamText, RuleSetThreadsText(u"tag"))
      .ConditionRecord(2, StreamWriter().SideField(kRowTagSet, 0), kWordContains, kParamTagId, RuleSetThreadsNumber(5))
      .ConditionRecord(3, StreamWriter().SideField(kRowCountedTags, 2).Varint(9), kWordGreaterEqual, kParamNumber,
                       RuleSetThreadsNumber(3))
      .ConditionRecord(4, commandLine, kWordContains, kParamText, RuleSetThreadsText(u"count"))
      .ConditionRecord(5, StreamWriter().SideField(kRowFlags, 2), kWordContains, kParamNumber, RuleSetThreadsNumber(1))
      .ConditionRecord(6, StreamWriter().SideField(kRowHasTag, 2).Varint(6), kWordEquals, kParamNumber,
                       RuleSetThreadsNumber(1))
      .ConditionRecord(7, commandLine, kWordContains, kParamText, RuleSetThreadsText(u"clear"))
      .ConditionRecord(8, StreamWriter().SideField(kRowTagSet, 4), kWordContains, kParamTagId, RuleSetThreadsNumber(7))
      .RuleRecord("1", WriteTagAction(0, 5, 1))  // the acting process, 1 s
      .RuleRecord("1", WriteTagAction(2, 6, 1))  // the rule set, shared by all
      .RuleRecord("1", WriteTagAction(4, 7, 1))  // the target file
      .RuleRecord("4", WriteCountedTagAction(0, 9, 1, 1))
      .RuleRecord("4", WriteCountedTagAction(2, 9, 1, 2))
      .RuleRecord("4", WriteFlagsAction(2, 1))
      .RuleRecord("7", WriteClearCountedTagAction(2, 9))
      .RuleRecord("2|3|6|8", WriteReportAction(MakeRuleId(1), {StreamWriter().Field(kRowCommandLine)}))
      .RuleRecord("5&2", WriteReportAction(MakeRuleId(2)))
      .EndRecord();
  return stream;
}

// One thread's share: process creations under new keys, process starts,
// tagging and counting on processes shared between the threads, file
// creations under new and shared paths. Its clock runs 0.3 s per event.
void EvaluateShare(CSystem& ruleSet, int thread, std::set<uint64_t>& processes, size_t& reports) {
  static constexpr const char16_t* kCommandLines[] = {u"tag", u"count", u"tag count", u"clear", u"idle"};
  for (int i = 0; i < kEventsPerThread; ++i) {
    const uint64_t unique = 1'000'000 * static_cast<uint64_t>(thread + 1) + static_cast<uint64_t>(i);
    const uint64_t shared = 100 + static_cast<uint64_t>(i) % kSharedProcesses;
    const uint64_t time = kRuleSetThreadsStart + static_cast<uint64_t>(i) * (kSecond * 3 / 10);
    TestEvent event;
    event.Set(kEventCommandLine, std::u16string(kCommandLines[i % 5]));
    switch (i % 4) {
      case 0:
        Describe(event, kOperationTypeOnCreateProcess, unique, unique, time).Set(kFieldTargetProcessKey, unique);
        processes.insert(unique);
        break;
      case 1:
        Describe(event, kOperationTypeCreateProcess, unique, shared, time).Set(kFieldTargetProcessKey, unique);
        processes.insert({shared, unique});
        break;
      case 2:
        Describe(event, kOperationTypeSocketUsed, unique, shared, time)
            .Set(kFieldCanonicalTargetPath, std::u16string(u"C:\\shared\\") + static_cast<char16_t>(u'a' + i % 7));
        processes.insert(shared);
        break;
      default:
        Describe(event, kOperationTypeMitreCreateFile, unique, shared, time)
            .Set(kFieldCanonicalTargetPath, u"C:\\t" + std::u16string(1, static_cast<char16_t>(u'0' + thread)) + u"\\" +
                                                std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
        processes.insert(shared);
        break;
    }
    std::vector<MatchReport> matched;
    if (ruleSet.Evaluate(event, matched)) reports += matched.size();
  }
}

TEST(RuleSetThreadsTest, EvaluatesFromSeveralThreadsWhileTagsAreSetAndPurged) {
  VexoPtr<CSystem> ruleSet = LoadRuleSet(ContendedStream());
  ASSERT_EQ(ruleSet->Rules().size(), 9u);

  std::atomic<bool> evaluating{true};
  std::thread switcher([&] {
    const RuleId off[] = {MakeRuleId(2)};
    for (uint32_t round = 0; evaluating.load(); ++round) {
      ruleSet->ApplyRuleSwitches(round % 2 == 0 ? std::span<const RuleId>(off) : std::span<const RuleId>(),
                                 round % 3 == 0 ? 0 : 1);
      std::this_thread::yield();
    }
  });

  std::vector<std::set<uint64_t>> processes(kThreads);
  std::vector<size_t> reports(kThreads, 0);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back(EvaluateShare, std::ref(*ruleSet), thread, std::ref(processes[thread]),
                         std::ref(reports[thread]));
  }
  for (std::thread& thread : threads) thread.join();
  evaluating.store(false);
  switcher.join();

  // Each process key has one entity, however many threads raced to make it.
  std::set<uint64_t> allProcesses;
  for (const std::set<uint64_t>& share : processes) allProcesses.insert(share.begin(), share.end());
  EXPECT_EQ(ruleSet->ProcessEntityCount(), allProcesses.size());
  EXPECT_GT(ruleSet->FileEntityCount(), 500u);
  size_t allReports = 0;
  for (size_t share : reports) allReports += share;
  EXPECT_GT(allReports, 0u);

  // The rule set still answers as a single thread expects: the counting
  // event sets the rule set's flag, the tagging event then reports twice.
  ruleSet->ApplyRuleSwitches({}, 1);
  std::vector<MatchReport> matched;
  TestEvent counting;
  Describe(counting, kOperationTypeSocketUsed, 1, 99, kRuleSetThreadsStart + 3600 * kSecond)
      .Set(kEventCommandLine, std::u16string(u"count"));
  EXPECT_FALSE(ruleSet->Evaluate(counting, matched));
  TestEvent tagging;
  Describe(tagging, kOperationTypeSocketUsed, 2, 99, kRuleSetThreadsStart + 3601 * kSecond)
      .Set(kEventCommandLine, std::u16string(u"tag"));
  ASSERT_TRUE(ruleSet->Evaluate(tagging, matched));
  EXPECT_EQ(matched.size(), 2u);
}

}  // namespace
}  // namespace Vexo::Ioa
