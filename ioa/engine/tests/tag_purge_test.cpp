// The periodic tag purges, played against a plain model of what they must
// do: at each purge every process (or file) entity of the map whose tag store
// can have expired loses it, and an ended process is let go of at the second
// purge after its end. The model walks every entity; the engine may find
// them any way it likes, but what it keeps and drops must be the same after
// every event, with clocks that jump back as well as forward.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ioa/engine/rule_set.h"
#include "ioa/engine/tests/rule_set_testing.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;

constexpr uint64_t kPurgeModelStart = 1'700'000'000 * kSecond;

// Rules of socket events: tag the acting process (tag 1 for 1 s or for
// ever, tag 2 for 4 s) or the target file (tag 5 for 2 s or for ever) when
// the command line names them, then report whether the acting process holds
// tag 1 (rule 1) and the target file tag 5 (rule 2).
StreamWriter PurgeModelStream() {
  StreamWriter stream;
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber, StreamWriter().Varint(10));
  const char16_t* tokens[] = {u"pa", u"pb", u"pn", u"fa", u"fn"};
  for (uint32_t i = 0; i < 5; ++i) {
    stream.ConditionRecord(2 + i, StreamWriter().Field(kRowCommandLine), kWordContains, kParamText,
                           StreamWriter().WString(tokens[i]));
  }
  stream
      .ConditionRecord(7, StreamWriter().SideField(kRowTagSet, 0), kWordContains, kParamTagId, StreamWriter().Varint(1))
      .ConditionRecord(8, StreamWriter().SideField(kRowTagSet, 4), kWordContains, kParamTagId, StreamWriter().Varint(5))
      .RuleRecord("1&2", WriteTagAction(0, 1, 1))
      .RuleRecord("1&3", WriteTagAction(0, 2, 4))
      .RuleRecord("1&4", WriteTagAction(0, 1, 0))
      .RuleRecord("1&5", WriteTagAction(4, 5, 2))
      .RuleRecord("1&6", WriteTagAction(4, 5, 0))
      .RuleRecord("1&7", WriteReportAction(MakeRuleId(1)))
      .RuleRecord("1&8", WriteReportAction(MakeRuleId(2)))
      .EndRecord();
  return stream;
}

// What the rule set keeps of an entity, by the rules of the tags and purges.
struct ModelStore {
  std::map<uint32_t, uint64_t> tags;  // tag -> expiry (0: never)
  uint64_t latestExpiry = 0;
  uint32_t neverExpiring = 0;
};

struct ModelEntity {
  std::optional<ModelStore> store;
  bool ended = false;
  bool endSeen = false;
};

class PurgeModel {
 public:
  // One event, as the rule set handles it; answers the rules reported.
  std::vector<uint8_t> Play(uint32_t operation, uint64_t acting, uint64_t target, const std::u16string& path,
                            const std::u16string& commandLine, uint64_t now) {
    if (operation == kOperationTypeOnCreateProcess) {
      m_processes[target] = ModelEntity{};
      NoteProcessStored();
    } else if (operation == kOperationTypeCreateProcess && m_purgeDue) {
      PurgeProcesses(now);
    }
    if (operation == kOperationTypeMitreCreateFile) {
      m_files[path] = ModelEntity{};
      PurgeFilesWhenDue(now);
    }
    std::vector<uint8_t> reports;
    ModelEntity& process = FindOrCreateProcess(acting);
    if (operation == kOperationTypeEndProcess) process.ended = true;
    if (operation == kOperationTypeSocketUsed) {
      ModelEntity& file = FindOrCreateFile(path, now);
      const auto names = [&](std::u16string_view token) { return commandLine.find(token) != std::u16string::npos; };
      if (names(u"pa")) SetTag(process, 1, now + kSecond);
      if (names(u"pb")) SetTag(process, 2, now + 4 * kSecond);
      if (names(u"pn")) SetTag(process, 1, 0);
      if (names(u"fa")) SetTag(file, 5, now + 2 * kSecond);
      if (names(u"fn")) SetTag(file, 5, 0);
      if (HasTag(process, 1, now)) reports.push_back(1);
      if (HasTag(file, 5, now)) reports.push_back(2);
    }
    if (operation == kOperationTypeCreateProcess) {
      FindOrCreateProcess(target);
    } else {
      FindOrCreateFile(path, now);
    }
    return reports;
  }

  const std::map<uint64_t, ModelEntity>& Processes() const { return m_processes; }
  const std::map<std::u16string, ModelEntity>& Files() const { return m_files; }
  bool PurgeDue() const { return m_purgeDue; }
  size_t ProcessPurges() const { return m_processPurges; }
  size_t FilePurges() const { return m_filePurges; }

 private:
  static bool Droppable(const ModelStore& store, uint64_t now) {
    return store.neverExpiring == 0 && store.latestExpiry != 0 && now > store.latestExpiry;
  }
  static void DropWhenExpired(ModelEntity& entity, uint64_t now) {
    if (entity.store && Droppable(*entity.store, now)) entity.store.reset();
  }

  static void SetTag(ModelEntity& entity, uint32_t tag, uint64_t expiry) {
    if (!entity.store) entity.store.emplace();
    ModelStore& store = *entity.store;
    const auto [entry, added] = store.tags.try_emplace(tag, expiry);
    if (!added && entry->second == 0) --store.neverExpiring;
    if (expiry == 0) {
      ++store.neverExpiring;
    } else {
      store.latestExpiry = std::max(store.latestExpiry, expiry);
    }
    entry->second = expiry;
  }

  // A reader drops an expired store first; an expired tag it finds is erased.
  static bool HasTag(ModelEntity& entity, uint32_t tag, uint64_t now) {
    DropWhenExpired(entity, now);
    if (!entity.store) return false;
    const auto found = entity.store->tags.find(tag);
    if (found == entity.store->tags.end()) return false;
    if (found->second == 0 || now < found->second) return true;
    entity.store->tags.erase(found);
    return false;
  }

  void NoteProcessStored() {
    if (!m_purgeDue && m_processes.size() % 500 == 0) m_purgeDue = true;
  }

  ModelEntity& FindOrCreateProcess(uint64_t key) {
    const auto [entry, added] = m_processes.try_emplace(key);
    if (added) NoteProcessStored();
    return entry->second;
  }

  ModelEntity& FindOrCreateFile(const std::u16string& path, uint64_t now) {
    const auto [entry, added] = m_files.try_emplace(path);
    if (added) PurgeFilesWhenDue(now);
    return m_files[path];
  }

  void PurgeProcesses(uint64_t now) {
    for (auto entry = m_processes.begin(); entry != m_processes.end();) {
      ModelEntity& process = entry->second;
      if (process.ended && process.endSeen) {
        entry = m_processes.erase(entry);
        continue;
      }
      DropWhenExpired(process, now);
      if (process.ended) process.endSeen = true;
      ++entry;
    }
    m_purgeDue = false;
    ++m_processPurges;
  }

  void PurgeFilesWhenDue(uint64_t now) {
    if (m_files.size() % 500 != 0) return;
    for (auto& [path, file] : m_files) DropWhenExpired(file, now);
    ++m_filePurges;
  }

  std::map<uint64_t, ModelEntity> m_processes;
  std::map<std::u16string, ModelEntity> m_files;
  bool m_purgeDue = false;
  size_t m_processPurges = 0;
  size_t m_filePurges = 0;
};

// The store of one process through socket events and purges, the clock
// given in ms from a start. After each purge: whether the process still has
// a tag store.
TEST(TagPurgeTest, DropsAStoreAtTheFirstPurgeAfterItsLatestExpiry) {
  struct Step {
    bool purge;
    int64_t milliseconds;
    std::u16string_view commandLine;  // socket events
    bool storeKept;                   // purges
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a tag refreshed to a later expiry keeps its store until then",
       {{false, 0, u"pa", false}, {false, 500, u"pb", false}, {true, 2000, u"", true}, {true, 5000, u"", false}}},
      {"a never-expiring tag keeps the store; made finite again, the store goes after it",
       {{false, 0, u"pa", false},
        {false, 0, u"pn", false},
        {true, 2000, u"", true},
        {false, 3000, u"pa", false},
        {true, 3900, u"", true},
        {true, 4001, u"", false}}},
      {"a store made after a reader dropped the last, with an earlier expiry (the clock went back)",
       {{false, 0, u"pb", false}, {false, 5000, u"", false}, {false, -10000, u"pa", false}, {true, 0, u"", false}}},
      {"a purge at an earlier time than the one before keeps what is live at its time",
       {{false, 0, u"pb", false}, {true, 3000, u"", true}, {true, 1000, u"", true}, {true, 4001, u"", false}}},
  };
  constexpr uint64_t kTagged = 7;
  for (const Case& c : cases) {
    VexoPtr<CSystem> ruleSet = LoadRuleSet(PurgeModelStream());
    uint64_t eventKey = 0;
    uint64_t nextProcess = 1000;
    const auto play = [&](uint32_t operation, uint64_t acting, uint64_t target, int64_t milliseconds,
                          std::u16string_view commandLine) {
      TestEvent event;
      const uint64_t time = kPurgeModelStart + static_cast<uint64_t>(milliseconds * 1'000'000);
      Describe(event, operation, ++eventKey, acting, time)
          .Set(kFieldTargetProcessKey, target)
          .Set(kEventCommandLine, std::u16string(commandLine));
      EvaluateEvent(*ruleSet, event);
    };
    for (const Step& step : c.steps) {
      if (!step.purge) {
        play(kOperationTypeSocketUsed, kTagged, 0, step.milliseconds, step.commandLine);
        continue;
      }
      // New processes until a purge is due, then the creation that runs it.
      while (!ruleSet->TagPurgeDue()) play(kOperationTypeOnCreateProcess, 1, nextProcess++, step.milliseconds, u"");
      play(kOperationTypeCreateProcess, 1, nextProcess++, step.milliseconds, u"");
      ASSERT_FALSE(ruleSet->TagPurgeDue()) << c.name;
      const VexoPtr<CProcess> process = ruleSet->FindProcessEntity(kTagged);
      ASSERT_TRUE(process) << c.name;
      EXPECT_EQ(process->TagStore() != nullptr, step.storeKept) << c.name << ", purge at " << step.milliseconds;
    }
  }
}

std::u16string PathNumbered(uint64_t number) {
  std::u16string path = u"C:\\data\\f";
  for (char digit : std::to_string(number)) path.push_back(static_cast<char16_t>(digit));
  return path;
}

// Processes start and end in a window that moves on (a few live for the
// whole run), files come into use the same way, and the clock runs 0.25 s
// per event with jumps of up to 3 s back and forth.
TEST(TagPurgeTest, KeepsAndDropsWhatAPurgeOfEveryEntityWould) {
  VexoPtr<CSystem> ruleSet = LoadRuleSet(PurgeModelStream());
  ASSERT_EQ(ruleSet->Rules().size(), 7u);
  PurgeModel model;
  std::mt19937_64 random(60);
  const auto chance = [&](uint32_t percent) { return random() % 100 < percent; };
  const std::u16string tokens[] = {u"pa", u"pb", u"pn", u"fa", u"fn"};

  std::set<uint64_t> processKeys;
  uint64_t time = kPurgeModelStart;
  constexpr int kEvents = 12000;
  for (int step = 0; step < kEvents; ++step) {
    time += kSecond / 4;
    const uint64_t now = chance(10) ? time - 3 * kSecond + random() % (6 * kSecond) : time;
    const uint64_t window = static_cast<uint64_t>(step) / 4;
    const auto someProcess = [&] { return chance(5) ? 1 + random() % 20 : 1000 + window + random() % 300; };
    const uint64_t acting = someProcess();
    const uint64_t target = someProcess();
    const std::u16string path = chance(10) ? u"" : PathNumbered(static_cast<uint64_t>(step) / 2 + random() % 50);
    std::u16string commandLine;
    for (const std::u16string& token : tokens) {
      if (chance(25)) commandLine += token + u" ";
    }
    uint32_t operation = kOperationTypeSocketUsed;
    const uint64_t kind = random() % 100;
    if (kind < 15) {
      operation = kOperationTypeCreateProcess;
    } else if (kind < 30) {
      operation = kOperationTypeOnCreateProcess;
    } else if (kind < 40) {
      operation = kOperationTypeEndProcess;
    } else if (kind < 45) {
      operation = kOperationTypeMitreCreateFile;
    }
    processKeys.insert({acting, target});

    TestEvent event;
    Describe(event, operation, static_cast<uint64_t>(step) + 1, acting, now)
        .Set(kFieldTargetProcessKey, target)
        .Set(kFieldCanonicalTargetPath, path)
        .Set(kEventCommandLine, commandLine);
    std::vector<uint8_t> reported;
    for (const MatchReport& report : EvaluateEvent(*ruleSet, event)) reported.push_back(report.ruleId[0]);
    ASSERT_EQ(reported, model.Play(operation, acting, target, path, commandLine, now)) << "event " << step;
    ASSERT_EQ(ruleSet->ProcessEntityCount(), model.Processes().size()) << "event " << step;
    ASSERT_EQ(ruleSet->FileEntityCount(), model.Files().size()) << "event " << step;
    ASSERT_EQ(ruleSet->TagPurgeDue(), model.PurgeDue()) << "event " << step;

    // Now and then every entity: the counts above leave none extra.
    if (step % 997 != 0 && step != kEvents - 1) continue;
    for (const auto& [key, modelled] : model.Processes()) {
      const VexoPtr<CProcess> process = ruleSet->FindProcessEntity(key);
      ASSERT_TRUE(process) << "process " << key << ", event " << step;
      EXPECT_EQ(process->TagStore() != nullptr, modelled.store.has_value()) << "process " << key << ", event " << step;
    }
    for (const auto& [path, modelled] : model.Files()) {
      const VexoPtr<CFile> file = ruleSet->FindFileEntity(path);
      ASSERT_TRUE(file) << "event " << step;
      EXPECT_EQ(file->TagStore() != nullptr, modelled.store.has_value()) << "event " << step;
    }
  }
  // The run went through many purges of both kinds, and let ended processes go.
  EXPECT_GT(model.ProcessPurges(), 15u);
  EXPECT_GT(model.FilePurges(), 8u);
  EXPECT_LT(model.Processes().size(), processKeys.size());
}

}  // namespace
}  // namespace Vexo::Ioa
