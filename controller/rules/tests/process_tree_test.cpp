// The shared process tree: ids shared by two controller instances of one
// process, new trees below trusted system processes, the id counter and its
// restart, pruning, the bounded ancestor walk, and the system-process
// lineage verdicts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "controller/rules/lineage_process.h"
#include "controller/rules/process_tree_section.h"
#include "platform/os/manual_clock.h"
#include "controller/rules/system_lineage.h"

namespace {

using namespace Vexo::Controller;

// A staged process history: uid -> (pid, image path, parent uid).
struct FakeProcessInfo {
  uint32_t pid;
  std::u16string path;
  uint64_t parentUid;
};

class FakeHistory {
 public:
  void Add(uint64_t uid, uint32_t pid, std::u16string path, uint64_t parentUid = 0) {
    m_processes[uid] = {pid, std::move(path), parentUid};
  }
  std::unique_ptr<LineageProcess> Get(uint64_t uid) const;

 private:
  std::map<uint64_t, FakeProcessInfo> m_processes;
  friend class FakeProcess;
};

class FakeProcess final : public LineageProcess {
 public:
  FakeProcess(const FakeHistory* history, uint64_t uid) : m_history(history), m_uid(uid) {}
  uint64_t Uid() const override { return m_uid; }
  uint32_t ProcessId() const override { return m_history->m_processes.at(m_uid).pid; }
  std::u16string ImagePath() const override { return m_history->m_processes.at(m_uid).path; }
  std::unique_ptr<LineageProcess> Parent() const override {
    return m_history->Get(m_history->m_processes.at(m_uid).parentUid);
  }

 private:
  const FakeHistory* m_history;
  uint64_t m_uid;
};

std::unique_ptr<LineageProcess> FakeHistory::Get(uint64_t uid) const {
  if (m_processes.count(uid) == 0) return nullptr;
  return std::make_unique<FakeProcess>(this, uid);
}

constexpr char16_t kSystem32[] = u"C:\\Windows\\System32\\";

std::u16string System(const char16_t* name) { return std::u16string(kSystem32) + name; }

TEST(ProcessTree, TwoInstancesShareTreesAsInTheWorkedExample) {
  FakeHistory history;
  history.Add(1, 500, System(u"wininit.exe"));
  history.Add(2, 600, System(u"services.exe"), 1);
  history.Add(3, 700, System(u"svchost.exe"), 2);
  history.Add(4, 800, u"C:\\Apps\\a.exe", 3);
  history.Add(5, 900, u"C:\\Apps\\b.exe", 4);

  auto first = std::make_unique<ProcessTreeSection>([] { return uint64_t{0x77000003E8}; });  // low half 1000
  ProcessTreeSection second([] { return uint64_t{1}; });
  EXPECT_EQ(first->CheckProcessLineage(*history.Get(4)), 1002u);
  const struct {
    uint64_t uid;
    uint32_t tree;
    bool trusted;
    uint64_t parentPid;
  } expected[] = {{1, 1000, true, 0}, {2, 1001, true, 500}, {3, 1002, false, 600}, {4, 1002, false, 700}};
  for (const auto& e : expected) {
    ProcessTreeNode node;
    ASSERT_TRUE(second.FindNode(e.uid, &node)) << e.uid;
    EXPECT_EQ(node.treeId, e.tree) << e.uid;
    EXPECT_EQ(node.trusted, e.trusted) << e.uid;
    EXPECT_EQ(node.parentPid, e.parentPid) << e.uid;
  }
  // The second instance finds a.exe recorded and b.exe joins its tree.
  EXPECT_EQ(second.CheckProcessLineage(*history.Get(5)), 1002u);

  // After the first closes the second keeps the state; after both, a new
  // open starts empty.
  first.reset();
  EXPECT_EQ(second.NodeCount(), 5u);
  second.Close();
  EXPECT_EQ(second.CheckProcessLineage(*history.Get(5)), 0u);
  ProcessTreeSection fresh([] { return uint64_t{50}; });
  EXPECT_EQ(fresh.NodeCount(), 0u);
  EXPECT_EQ(fresh.CheckProcessLineage(*history.Get(5)), 52u);  // wininit 50, services 51, svchost 52
}

TEST(ProcessTree, EndedAncestorIsRecordedAgainAndZeroIsNeverAnId) {
  FakeHistory history;
  history.Add(10, 1, u"C:\\x\\parent.exe");
  history.Add(11, 2, u"C:\\x\\child.exe", 10);
  history.Add(12, 0, u"C:\\x\\nopid.exe");
  // The history never answers for the controller's own process.
  ProcessTreeSection section([] { return uint64_t{0}; });
  EXPECT_EQ(section.CheckProcessLineage(*history.Get(12)), 0u);
  EXPECT_EQ(section.CheckProcessLineage(*history.Get(11)), 1u);
  section.MarkProcessTreeNodeEnded(10);
  section.MarkProcessTreeNodeEnded(11);
  ProcessTreeNode node;
  ASSERT_TRUE(section.FindNode(10, &node));
  EXPECT_FALSE(node.alive);
  // Both ended: the walk records them afresh with a new tree.
  EXPECT_EQ(section.CheckProcessLineage(*history.Get(11)), 2u);
  ASSERT_TRUE(section.FindNode(10, &node));
  EXPECT_TRUE(node.alive);
}

TEST(ProcessTree, CounterRestartsAtTheLimit) {
  FakeHistory history;
  for (uint64_t uid = 1; uid <= 3; ++uid) history.Add(uid, static_cast<uint32_t>(uid), u"C:\\x\\p.exe");
  ProcessTreeSection section([] { return uint64_t{5}; });
  section.SetCounterForTest(3999999999u);
  EXPECT_EQ(section.CheckProcessLineage(*history.Get(1)), 3999999999u);
  EXPECT_EQ(section.CheckProcessLineage(*history.Get(2)), 1u);
  EXPECT_EQ(section.CheckProcessLineage(*history.Get(3)), 2u);
}

TEST(ProcessTree, PruningRemovesTheOldestEndedNodes) {
  FakeHistory history;
  history.Add(999999999, 1, u"C:\\x\\new.exe");
  ProcessTreeSection section([] { return uint64_t{5}; });
  for (uint64_t uid = 1; uid <= 100000; ++uid) {
    ProcessTreeNode node;
    node.uid = uid;
    node.treeId = 9;
    node.alive = uid > 10000;                       // 10,000 ended
    node.time = static_cast<int64_t>(20000 - uid);  // higher uid: older
    section.InsertNodeForTest(node);
  }
  section.CheckProcessLineage(*history.Get(999999999));
  EXPECT_EQ(section.NodeCount(), 100000u - 3500u + 1u);
  ProcessTreeNode node;
  EXPECT_TRUE(section.FindNode(1, &node));       // the newest ended node stays
  EXPECT_FALSE(section.FindNode(10000, &node));  // the oldest is gone
  EXPECT_TRUE(section.FindNode(6500, &node));
  EXPECT_FALSE(section.FindNode(6501, &node));
}

// What pruning drops follows each node's latest state: a node ended twice
// goes by its second end time, a node recorded or put live again after its
// end is not an ended node any more, and ended nodes of one second go in uid
// order. 20 ended nodes at the prune: the oldest 7 go.
TEST(ProcessTree, PruningFollowsTheLatestEndOfEachNode) {
  enum class Step { Record, End, PutEnded, PutLive };
  const struct {
    int64_t second;
    Step step;
    std::vector<uint64_t> uids;
  } script[] = {
      {10, Step::Record, {500001, 500002, 500003, 500004, 500005, 500006, 500007, 500008, 500009, 500010}},
      {10, Step::Record, {500011, 500012, 500013, 500014, 500015, 500016, 500017, 500018, 500019, 500020}},
      {10, Step::Record, {500021, 500022, 500023, 500024, 500025, 500026, 500027, 500028, 500029, 500030}},
      {100, Step::End, {500001, 500002, 500003, 500004, 500005, 500006, 500007, 500008, 500009, 500010}},
      {200, Step::End, {500015, 500014, 500013, 500012, 500011}},
      {300, Step::End, {500016, 500017, 500018, 500019, 500020, 500022, 500023}},
      {300, Step::End, {500003, 500004}},  // ended again: now among the newest
      {400, Step::Record, {500005, 500006}},
      {400, Step::PutLive, {500007}},
      {400, Step::PutEnded, {500021}},  // ended at second 150
  };
  const std::set<uint64_t> pruned = {500001, 500002, 500008, 500009, 500010, 500021, 500011};

  Vexo::Os::ScopedManualClock clock;
  const auto at = [&clock](int64_t second) {
    clock.SetSystemFileTime(Vexo::Os::ManualClock::kDefaultFileTime +
                            static_cast<uint64_t>(second) * Vexo::Os::kFileTimeUnitsPerSecond);
  };
  at(0);
  const int64_t start = Vexo::Os::SystemUnixTime();
  FakeHistory history;
  for (uint64_t uid = 500001; uid <= 500030; ++uid) history.Add(uid, static_cast<uint32_t>(uid), u"C:\\x\\s.exe");
  history.Add(900000, 9, u"C:\\x\\new.exe");
  ProcessTreeSection section([] { return uint64_t{5}; });
  const auto putLive = [&section](uint64_t uid) {
    ProcessTreeNode node;
    node.uid = uid;
    node.treeId = 9;
    section.InsertNodeForTest(node);
  };
  // Live processes up to one node below the size at which recording prunes.
  for (uint64_t uid = 1; uid <= 99969; ++uid) putLive(uid);
  for (const auto& row : script) {
    at(row.second);
    for (const uint64_t uid : row.uids) {
      switch (row.step) {
        case Step::Record:
          section.CheckProcessLineage(*history.Get(uid));
          break;
        case Step::End:
          section.MarkProcessTreeNodeEnded(uid);
          break;
        case Step::PutEnded:
        case Step::PutLive: {
          ProcessTreeNode node;
          node.uid = uid;
          node.treeId = 9;
          node.alive = row.step == Step::PutLive;
          node.time = start + 150;
          section.InsertNodeForTest(node);
          break;
        }
      }
    }
  }
  ASSERT_EQ(section.NodeCount(), 99999u);
  ProcessTreeNode node;
  ASSERT_TRUE(section.FindNode(500003, &node));
  EXPECT_EQ(node.time, start + 300);
  // Nothing is pruned below 100,000 nodes; one more makes the next new
  // process prune first.
  putLive(99970);
  section.CheckProcessLineage(*history.Get(900000));
  EXPECT_EQ(section.NodeCount(), 100000u - pruned.size() + 1u);
  for (uint64_t uid = 500001; uid <= 500030; ++uid) {
    EXPECT_EQ(section.FindNode(uid, &node), pruned.count(uid) == 0) << uid;
  }
  for (const uint64_t revived : {500005, 500006, 500007}) {
    ASSERT_TRUE(section.FindNode(revived, &node));
    EXPECT_TRUE(node.alive) << revived;
  }
  // A second prune takes the next oldest: 13 ended remain, 4 of them go.
  for (uint64_t uid = 99971; uid <= 99976; ++uid) putLive(uid);
  history.Add(900001, 10, u"C:\\x\\new.exe");
  section.CheckProcessLineage(*history.Get(900001));
  for (const uint64_t uid : {500012, 500013, 500014, 500015}) EXPECT_FALSE(section.FindNode(uid, &node)) << uid;
  for (const uint64_t uid : {500003, 500004, 500016, 500022, 500023}) EXPECT_TRUE(section.FindNode(uid, &node)) << uid;
}

TEST(ProcessTree, ParentCycleEndsTheWalk) {
  FakeHistory history;
  history.Add(1, 10, u"C:\\x\\a.exe", 2);
  history.Add(2, 20, u"C:\\x\\b.exe", 1);
  ProcessTreeSection section([] { return uint64_t{7}; });
  EXPECT_EQ(section.CheckProcessLineage(*history.Get(1)), 7u);
  ProcessTreeNode node;
  ASSERT_TRUE(section.FindNode(2, &node));
  EXPECT_EQ(node.parentPid, 0u);  // treated as the topmost step

  // A chain longer than the walk's bound is cut there.
  FakeHistory deep;
  for (uint64_t uid = 1001; uid <= 1400; ++uid) deep.Add(uid, static_cast<uint32_t>(uid), u"C:\\x\\d.exe", uid + 1);
  section.CheckProcessLineage(*deep.Get(1001));
  EXPECT_TRUE(section.FindNode(1000 + kLongestLineageWalk, &node));
  EXPECT_FALSE(section.FindNode(1001 + kLongestLineageWalk, &node));
}

// Instances on several threads record and query one tree: every thread sees
// the ids the first recording gave.
TEST(ProcessTree, ConcurrentInstancesAgree) {
  FakeHistory history;
  history.Add(1, 500, System(u"wininit.exe"));
  history.Add(2, 600, System(u"services.exe"), 1);
  for (uint64_t uid = 10; uid < 40; ++uid) history.Add(uid, static_cast<uint32_t>(uid), u"C:\\x\\p.exe", 2);
  std::vector<std::unique_ptr<ProcessTreeSection>> sections;
  for (int i = 0; i < 4; ++i) sections.push_back(std::make_unique<ProcessTreeSection>([] { return uint64_t{100}; }));
  std::vector<std::vector<uint32_t>> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        for (uint64_t uid = 10; uid < 40; ++uid) seen[i].push_back(sections[i]->CheckProcessLineage(*history.Get(uid)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i], seen[0]);
  // Every child of services.exe opens a tree of its own, each id once.
  std::set<uint32_t> ids(seen[0].begin(), seen[0].end());
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(ids.count(0), 0u);
}

// A process whose parent lookup (a call to the host's history, made while
// the tree's lock is held) does not return until the test lets it.
class SlowParentProcess final : public LineageProcess {
 public:
  uint64_t Uid() const override { return 77; }
  uint32_t ProcessId() const override { return 7700; }
  std::u16string ImagePath() const override { return u"C:\\x\\slow.exe"; }
  std::unique_ptr<LineageProcess> Parent() const override {
    std::unique_lock hold(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_letGo; });
    return nullptr;
  }
  bool AwaitEntered() const {
    std::unique_lock hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_entered; });
  }
  void LetGo() const {
    std::lock_guard hold(m_mutex);
    m_letGo = true;
    m_changed.notify_all();
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  mutable bool m_entered = false;
  mutable bool m_letGo = false;
};

// Closing the last instance while another thread walks a lineage under the
// tree's lock: the close waits for the walk, which records its node in the
// state that is still there; afterwards the instance answers as closed.
TEST(ProcessTree, CloseWaitsForAWalkInProgress) {
  ProcessTreeSection section([] { return uint64_t{100}; });
  SlowParentProcess process;
  uint32_t id = 0;
  std::thread walker([&] { id = section.CheckProcessLineage(process); });
  ASSERT_TRUE(process.AwaitEntered());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    section.Close();
    closed.store(true);
  });
  // A close that does not wait ends at once; give it a few ms to show that.
  for (int i = 0; i < 20 && !closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(closed.load());
  process.LetGo();
  walker.join();
  closer.join();
  EXPECT_EQ(id, 100u);
  EXPECT_FALSE(section.IsOpen());
  EXPECT_EQ(section.NodeCount(), 0u);
  EXPECT_EQ(section.CheckProcessLineage(process), 0u);
}

TEST(SystemLineage, Verdicts) {
  FakeHistory history;
  history.Add(1, 1, System(u"smss.exe"));
  history.Add(2, 2, System(u"wininit.exe"), 1);
  history.Add(3, 3, u"C:\\Windows\\System32\\LSASS.EXE", 2);
  history.Add(4, 4, u"\\\\?\\C:\\Windows\\System32\\lsass.exe", 2);
  history.Add(5, 5, u"d:\\windows\\system32\\lsass.exe", 2);
  history.Add(6, 6, u"c:\\windows\\syswow64\\services.exe", 2);
  history.Add(7, 7, u"c:\\windows\\explorer.exe");
  history.Add(8, 8, u"c:\\windows\\system32\\cmd.exe");
  history.Add(9, 9, u"c:\\windows\\explorer.exe", 8);
  history.Add(10, 10, System(u"smss.exe"), 8);
  history.Add(11, 11, System(u"winlogon.exe"));
  history.Add(12, 12, System(u"userinit.exe"), 11);
  history.Add(13, 13, System(u"services.exe"), 8);
  history.Add(14, 14, System(u"taskhostw.exe"), 13);
  history.Add(15, 15, System(u"svchost.exe"), 2);
  history.Add(16, 16, System(u"services.exe"), 2);
  history.Add(17, 17, u"c:\\windows\\EXPLORER.EXE");
  const struct {
    uint64_t uid;
    bool trusted;
  } cases[] = {{1, true},  {2, true},   {3, true},  {4, true},   {5, false},  {6, false}, {7, true},
               {9, false}, {10, false}, {12, true}, {14, false}, {15, false}, {16, true}, {17, true}};
  const auto names = BuildSystemImageSet();
  EXPECT_EQ(names.size(), 11u);
  for (const auto& c : cases) EXPECT_EQ(IsTrustedSystemProcess(*history.Get(c.uid), names), c.trusted) << c.uid;
}

TEST(SystemLineage, ImageNames) {
  EXPECT_EQ(GetImageFileNameLower(u"C:\\Dir/Sub\\App.EXE"), u"app.exe");
  EXPECT_EQ(GetImageFileNameLower(u"App.EXE"), u"app.exe");
  EXPECT_EQ(GetImageFileNameLower(u"C:\\Dir\\"), u"c:\\dir\\");
  EXPECT_EQ(NormalizeImagePathLower(u"\\\\?\\C:\\A"), u"c:\\a");
  EXPECT_EQ(NormalizeImagePathLower(u"\\\\?"), u"\\\\?");
}

// --- The controller's own process uid.

// A history that knows the own process from the `knownFrom`-th try on (0:
// never), or answers a process object without a uid.
struct ScriptedOwnHistory {
  int knownFrom = 0;
  uint64_t uid = 0x100000123;
  bool objectWithoutUid = false;
  std::atomic<int> tries{0};

  uint64_t Try(bool* found) {
    const int n = ++tries;
    if (objectWithoutUid) {
      *found = true;
      return 0;
    }
    *found = knownFrom != 0 && n >= knownFrom;
    return *found ? uid : 0;
  }
};

class OwnProcessUidTest : public testing::Test {
 protected:
  // Runs Get on its own thread; `pauses` moves of the clock by one pause
  // each, each after the lookup has come back to its wait.
  uint64_t GetWithPauses(OwnProcessUidLookup& lookup, int pauses) {
    uint64_t got = 0;
    std::thread asker([&] { got = lookup.Get(); });
    for (int pause = 0; pause < pauses; ++pause) {
      EXPECT_TRUE(clock.AwaitWaiters(1));
      clock.Advance(OwnProcessUidLookup::kPauseMs);
      EXPECT_TRUE(clock.Manual().AwaitWokenWaiting());
    }
    asker.join();
    return got;
  }

  Vexo::Os::ScopedManualClock clock;
  ScriptedOwnHistory history;
  OwnProcessUidLookup lookup{[this](bool* found) { return history.Try(found); }};
};

TEST_F(OwnProcessUidTest, PausesOnTheClockUntilTheHistoryKnowsTheProcessThenKeepsTheUid) {
  history.knownFrom = 3;
  EXPECT_EQ(GetWithPauses(lookup, 2), 0x100000123u);
  EXPECT_EQ(history.tries.load(), 3);
  EXPECT_EQ(lookup.Get(), 0x100000123u);
  EXPECT_EQ(history.tries.load(), 3) << "the kept uid is not asked again";
}

TEST_F(OwnProcessUidTest, GivesZeroAfterAHundredTriesAndTriesAgainOnTheNextCall) {
  EXPECT_EQ(GetWithPauses(lookup, OwnProcessUidLookup::kAttempts - 1), 0u);
  EXPECT_EQ(history.tries.load(), OwnProcessUidLookup::kAttempts) << "no pause after the last try";
  EXPECT_EQ(lookup.Kept(), 0u);
  history.knownFrom = OwnProcessUidLookup::kAttempts + 1;
  EXPECT_EQ(lookup.Get(), 0x100000123u);
}

TEST_F(OwnProcessUidTest, AProcessObjectWithoutAUidIsAnAnswerWithoutPause) {
  history.objectWithoutUid = true;
  EXPECT_EQ(lookup.Get(), 0u);
  EXPECT_EQ(history.tries.load(), 1);
  EXPECT_EQ(clock.Manual().WaiterCount(), 0u);
}

TEST_F(OwnProcessUidTest, AStopEndsThePauseAtOnceAndLaterLookupsDoNotWaitUntilRearmed) {
  uint64_t got = 1;
  std::thread asker([&] { got = lookup.Get(); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  lookup.Wake();  // the clock never moves
  asker.join();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(history.tries.load(), 1);
  EXPECT_EQ(lookup.Get(), 0u);
  EXPECT_EQ(history.tries.load(), 2) << "one try, no pause while stopped";
  lookup.Rearm();
  history.knownFrom = 4;
  EXPECT_EQ(GetWithPauses(lookup, 1), 0x100000123u);
}

// Several threads ask at once (each seeding a table of its own); all get the
// one uid.
TEST_F(OwnProcessUidTest, ConcurrentLookupsAllGetTheUid) {
  history.knownFrom = 1;
  std::vector<std::thread> askers;
  std::atomic<int> right{0};
  for (int index = 0; index < 4; ++index) {
    askers.emplace_back([&] {
      if (lookup.Get() == 0x100000123u) ++right;
    });
  }
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(right.load(), 4);
}

}  // namespace
