// The process history queries over the host's process-history service, the
// uid cache, and the controller utilities' seam wired to them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "controller/core/shared/library_state.h"
#include "controller/core/services/controller_services.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/log/log_seams.h"
#include "controller/util/system/process_history_hooks.h"
#include "host/process_history.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

Host::HistoryProcess Process(uint32_t id, uint32_t parentId, std::u16string image, std::u16string user) {
  Host::HistoryProcess process;
  process.id = id;
  process.parentId = parentId;
  process.imagePath = std::move(image);
  process.userName = std::move(user);
  return process;
}

class ProcessHistoryQueriesTest : public testing::Test {
 protected:
  ProcessHistoryQueriesTest() : history(Host::ProcessHistory::Create(std::make_shared<Host::CallLog>())) {
    history->Add(Process(100, 4, u"C:\\Windows\\explorer.exe", u"WS\\alice"));
    Host::HistoryProcess tool = Process(200, 100, u"C:\\Tools\\a.exe", u"WS\\bob");
    tool.startTime = 77;
    tool.uid = 0xABCD;
    tool.properties[2] = true;
    history->Add(tool);
    history->Add(Process(300, 999, u"", u""));
  }

  ProcessHistoryService* Service() { return history.get(); }

  VexoPtr<Host::ProcessHistory> history;
};

TEST_F(ProcessHistoryQueriesTest, QueriesAnswerWhatTheServiceKnows) {
  struct Case {
    uint64_t processId;
    uint64_t uid;
    uint64_t related;
    const char16_t* user;  // null: 0x80000000
  };
  const Case cases[] = {
      {200, 0xABCD, 100, u"WS\\bob"},
      {100, 0x100000064, kHistoryUnknownProcess, u"WS\\alice"},  // its parent is unknown
      {300, 0x10000012C, kHistoryUnknownProcess, u"\\"},         // an item without user
      {555, 0, kHistoryUnknownProcess, nullptr},
      {0x100000000ull + 200, 0, kHistoryUnknownProcess, nullptr},  // no 32-bit id
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryProcessUidByPid(Service(), c.processId), c.uid) << c.processId;
    EXPECT_EQ(HistoryGetProcessValue(Service(), c.processId), c.related) << c.processId;
    std::u16string user = u"unchanged";
    const int32_t status = HistoryCollectProcessItems(Service(), c.processId, user);
    EXPECT_EQ(status, c.user != nullptr ? 0 : kHistoryNothingKnown) << c.processId;
    EXPECT_EQ(user, c.user != nullptr ? c.user : u"unchanged") << c.processId;
  }
  // Without a service nothing is known.
  std::u16string user;
  EXPECT_EQ(QueryProcessUidByPid(nullptr, 200), 0u);
  EXPECT_EQ(HistoryGetProcessValue(nullptr, 200), kHistoryUnknownProcess);
  EXPECT_EQ(HistoryCollectProcessItems(nullptr, 200, user), kHistoryNothingKnown);
}

// Every lookup hands out a counted process object of its own to release:
// objects answer their facts after the other lookups' objects and the
// history's own records are gone, and a later process of the same id is
// found first.
// The session block reads a process's session id and the history's value
// of one of its threads; a thread the history keeps nothing for gives 0.
TEST_F(ProcessHistoryQueriesTest, SessionBlockReadsTheHistorysSessionAndThreadValues) {
  Host::HistoryProcess service = Process(400, 100, u"C:\\Windows\\System32\\svchost.exe", u"NT AUTHORITY\\SYSTEM");
  service.uid = 0x5150;
  service.sessionId = 3;
  service.threadValues = {{0x1C4, 0x00C0FFEE}, {0x1C8, 7}};
  history->Add(service);
  ControllerLibrary().processHistory.service = VexoPtr<IVexoInterface>(Service());
  InstallLogSeams();
  ProcessSessionSources& sources = TheProcessSessionSources();
  const struct {
    const char* name;
    bool byUid;
    uint32_t threadId;
    uint32_t sessionId;
    uint32_t threadValue;
  } cases[] = {
      {"by uid, a known thread", true, 0x1C4, 3, 0x00C0FFEE},
      {"by id, another known thread", false, 0x1C8, 3, 7},
      {"a thread the history keeps nothing for", true, 0x1CC, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SessionProcess> process = c.byUid ? sources.ProcessByUid(0x5150) : sources.ProcessById(400);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->SessionId(), c.sessionId);
    EXPECT_EQ(process->ThreadValue(c.threadId), c.threadValue);
  }
  std::unique_ptr<SessionProcess> unstaged = sources.ProcessById(100);
  ASSERT_NE(unstaged, nullptr);
  EXPECT_EQ(unstaged->SessionId(), 0u);
  EXPECT_EQ(unstaged->ThreadValue(0x1C4), 0u);
  RemoveLogSeams();
  ControllerLibrary().processHistory.service = nullptr;
}

TEST_F(ProcessHistoryQueriesTest, ProcessObjectsOutliveTheirLookupsAndTheHistory) {
  auto byId = VexoPtr<HostProcessObject>::Adopt(history->FindProcess(200));
  auto byUid = VexoPtr<HostProcessObject>::Adopt(history->FindProcessByUid(0xABCD));
  ASSERT_NE(byId, nullptr);
  ASSERT_NE(byUid, nullptr);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(VexoPtr<HostProcessObject>::Adopt(history->FindProcess(200))->GetUid(), 0xABCDu);
  }
  byUid = nullptr;
  EXPECT_EQ(std::u16string(byId->GetImagePath()), u"C:\\Tools\\a.exe");
  history->Clear();
  EXPECT_EQ(history->FindProcess(200), nullptr);
  EXPECT_EQ(std::u16string(byId->GetUserName()), u"WS\\bob");
  EXPECT_TRUE(byId->QueryProperty(2));
  history->Add(Process(200, 100, u"C:\\Tools\\b.exe", u"WS\\carol"));
  history->Add(Process(200, 100, u"C:\\Tools\\c.exe", u"WS\\dave"));
  EXPECT_EQ(std::u16string(VexoPtr<HostProcessObject>::Adopt(history->FindProcess(200))->GetImagePath()),
            u"C:\\Tools\\c.exe");
  EXPECT_EQ(byId->GetStartTime(), 77u);
}

TEST_F(ProcessHistoryQueriesTest, UidCacheRefreshesAndKeepsWhatItHad) {
  ProcessUidCache cache;
  bool added = true;
  bool refreshed = true;
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 0, false, &added, &refreshed), 0u);
  EXPECT_FALSE(added || refreshed);
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false, &added, &refreshed), 0xABCDu);
  EXPECT_TRUE(added);
  history->Clear();
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false, &added, &refreshed), 0xABCDu);  // cached
  EXPECT_FALSE(added || refreshed);
  // A refresh the service cannot answer gives 0 and keeps the entry.
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, true, &added, &refreshed), 0u);
  EXPECT_FALSE(added);
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false), 0xABCDu);
}

// A refresh answers the uid it replaces, read under the same hold: the same
// process again leaves the entry as it was, a reused id takes the new uid.
TEST_F(ProcessHistoryQueriesTest, UidCacheRefreshAnswersTheUidItReplaces) {
  ProcessUidCache cache;
  bool added = false;
  bool refreshed = false;
  uint64_t previous = 1;
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, true, &added, &refreshed, &previous), 0xABCDu);
  EXPECT_TRUE(added);
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(previous, 0u);  // nothing cached before
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, true, &added, &refreshed, &previous), 0xABCDu);
  EXPECT_TRUE(added && refreshed);
  EXPECT_EQ(previous, 0xABCDu);
  Host::HistoryProcess reused = Process(200, 100, u"C:\\Tools\\b.exe", u"WS\\carol");
  reused.uid = 0xBEEF;
  history->Add(std::move(reused));
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false, &added, &refreshed, &previous), 0xABCDu);
  EXPECT_EQ(previous, 0xABCDu);  // a hit without refresh keeps the cached uid
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, true, &added, &refreshed, &previous), 0xBEEFu);
  EXPECT_TRUE(added && refreshed);
  EXPECT_EQ(previous, 0xABCDu);
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false), 0xBEEFu);
  EXPECT_EQ(cache.Size(), 1u);
}

// Threads resolving the same few ids with refresh while the ids are reused
// (a new uid each time): the resolutions of one id follow one another, so
// each one's `previous` is the uid the one before it stored. Every uid
// stored is the `previous` of exactly one later resolution except the last,
// which stays cached; a resolution that overlapped another of its id would
// see the same `previous` twice and lose an update.
TEST_F(ProcessHistoryQueriesTest, UidCacheResolutionsOfOneIdFollowOneAnotherAcrossThreads) {
  constexpr uint32_t kIds[] = {200, 204, 208, 212};
  constexpr int kThreads = 8;
  constexpr int kRounds = 600;
  for (uint32_t id : kIds) {
    Host::HistoryProcess process = Process(id, 100, u"C:\\Tools\\a.exe", u"WS\\bob");
    process.uid = 0x10000 + id;
    history->Add(std::move(process));
  }
  ProcessUidCache cache;
  std::atomic<uint64_t> nextUid{0x100000};
  // Per thread and id: the (previous, stored) pairs of its refreshes.
  std::vector<std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t id = kIds[(round + thread) % std::size(kIds)];
        if (round % 4 == thread % 4) {
          Host::HistoryProcess reused = Process(id, 100, u"C:\\Tools\\b.exe", u"WS\\carol");
          reused.uid = nextUid.fetch_add(1);
          history->Add(std::move(reused));
          continue;
        }
        bool added = false;
        uint64_t previous = 1;
        const uint64_t uid = cache.ResolveProcessUidCached(Service(), id, true, &added, nullptr, &previous);
        seen[thread][id].emplace_back(previous, uid);
      }
    });
  }
  // A reader without a resolution sees a uid some resolution stored.
  std::atomic<bool> resolving{true};
  std::thread reader([&] {
    while (resolving.load()) {
      for (uint32_t id : kIds) {
        uint64_t uid = 0;
        if (cache.FindCached(id, uid)) {
          ASSERT_TRUE(uid == 0x10000 + id || uid >= 0x100000) << uid;
        }
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  resolving.store(false);
  reader.join();

  for (uint32_t id : kIds) {
    std::multiset<uint64_t> previous;
    std::multiset<uint64_t> stored{0};  // the first resolution found nothing cached
    for (const auto& perThread : seen) {
      const auto pairs = perThread.find(id);
      if (pairs == perThread.end()) continue;
      for (const auto& [before, uid] : pairs->second) {
        ASSERT_NE(uid, 0u);
        previous.insert(before);
        stored.insert(uid);
      }
    }
    uint64_t cached = 0;
    ASSERT_TRUE(cache.FindCached(id, cached));
    previous.insert(cached);
    EXPECT_EQ(previous, stored) << "id " << id;
  }
  EXPECT_EQ(cache.Size(), std::size(kIds));
}

Host::HistoryFileUse Use(uint32_t processId, std::u16string path, int64_t time) {
  Host::HistoryFileUse use;
  use.processId = processId;
  use.path = std::move(path);
  use.time = time;
  return use;
}

TEST_F(ProcessHistoryQueriesTest, PathQueriesPickAndCopyTheUses) {
  Os::ManualClock clock;
  Os::Clock* previous = Os::InstallClock(&clock);
  const int64_t now = Os::SystemUnixTime();
  history->AddFileUse(Use(200, u"C:\\Data\\a.doc", 100));
  history->AddFileUse(Use(100, u"c:\\data\\A.DOC", 200));
  history->AddFileUse(Use(300, u"C:\\Data\\a.doc", 200));  // same time: the higher id
  for (int i = 0; i < 25; ++i) history->AddFileUse(Use(200, u"C:\\Data\\b.doc", now - 30));
  history->AddFileUse(Use(200, u"C:\\Data\\b.doc", now - 61));

  uint64_t id = 0;
  EXPECT_EQ(HistoryCollectByPath(Service(), u"C:\\DATA\\A.DOC", id), 0);
  EXPECT_EQ(id, 300u);
  EXPECT_EQ(HistoryCollectByPath(Service(), u"C:\\none", id), kHistoryNothingKnown);
  EXPECT_EQ(HistoryCollectByPath(Service(), u"", id), kHistoryNothingKnown);

  std::list<std::u16string> recent;
  EXPECT_EQ(HistoryCollectLastMinute(Service(), u"C:\\Data\\b.doc", recent), 0);
  EXPECT_EQ(recent.size(), 10u);
  EXPECT_EQ(HistoryCollectLastMinute(Service(), nullptr, recent), kHistoryNothingKnown);

  const VexoPtr<HostHistoryObject> object = HistoryGetObject(Service(), u"C:\\Data\\b.doc");
  ASSERT_NE(object, nullptr);
  std::vector<std::u16string> all;
  EXPECT_EQ(HistoryCollectSince(Service(), object.get(), all, 0), 0);
  EXPECT_EQ(all.size(), 26u);  // window 0: every use
  std::vector<std::u16string> lastMinute;
  EXPECT_EQ(HistoryCollectSince(Service(), object.get(), lastMinute, 60), 0);
  EXPECT_EQ(lastMinute.size(), 25u);
  EXPECT_EQ(HistoryCollectSince(Service(), nullptr, all, 0), kHistoryNothingKnown);
  Os::InstallClock(previous);
}

TEST_F(ProcessHistoryQueriesTest, HashAndProcessQueriesCopyWhatTheyNeed) {
  Host::HistoryFileUse detailed = Use(200, u"C:\\Tools\\x.dll", 1000);
  detailed.md5Known = true;
  detailed.md5.fill(0x5A);
  detailed.detail = true;
  detailed.textC = u"C";
  detailed.textD = u"D";
  detailed.firstUse = false;
  history->AddFileUse(detailed);
  Host::HistoryFileUse plain = detailed;
  plain.processId = 999;  // a process the history does not know
  plain.detail = false;
  plain.firstUse = true;
  history->AddFileUse(plain);

  std::vector<HistoryRecordItem> items;
  ASSERT_EQ(HistoryCollectRelated(Service(), detailed.md5.data(), items), 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].positive);
  EXPECT_EQ(items[0].textA, u"C:\\Tools\\x.dll");
  EXPECT_EQ(items[0].fileTime, (1000 + 11644473600ull) * 10000000ull);
  EXPECT_EQ(items[0].textB, u"C:\\Tools\\a.exe");
  EXPECT_EQ(items[0].textC, u"C");
  EXPECT_EQ(items[0].hash, detailed.md5);
  ASSERT_NE(items[0].process, nullptr);
  EXPECT_EQ(items[0].process->GetProcessId(), 200u);
  EXPECT_TRUE(items[1].positive);
  EXPECT_EQ(items[1].textC, u"");  // without the detail flag
  EXPECT_EQ(items[1].process, nullptr);

  std::vector<HistoryProcessRef> refs;
  ASSERT_EQ(HistoryCollectById(Service(), detailed.md5.data(), refs), 0);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].process->GetProcessId(), 200u);
  const uint8_t other[16] = {};
  EXPECT_EQ(HistoryCollectRelated(Service(), other, items), kHistoryNothingKnown);
  EXPECT_EQ(HistoryCollectById(nullptr, other, refs), kHistoryNothingKnown);

  std::vector<ProcessHistoryItem> processItems;
  ASSERT_EQ(HistoryCollectLimited(Service(), 200, u"c:\\tools\\X.DLL", processItems), 0);
  ASSERT_EQ(processItems.size(), 1u);
  EXPECT_EQ(processItems[0].id, 200u);
  EXPECT_EQ(processItems[0].user, u"bob");
  EXPECT_EQ(processItems[0].domain, u"WS");
  EXPECT_EQ(processItems[0].third, u"C:\\Tools\\a.exe");
  EXPECT_EQ(HistoryCollectLimited(Service(), 200, u"C:\\other", processItems), kHistoryNothingKnown);
}

// The utilities ask through their seam; the core's queries answer.
TEST_F(ProcessHistoryQueriesTest, UtilitiesSeamAsksTheService) {
  InstallProcessHistoryHooks(&TheProcessHistoryHooksAdapter());
  HistoryProcessFacts facts;
  ASSERT_TRUE(ProcessHistory().FindProcess(history.get(), 200, facts));
  EXPECT_TRUE(facts.available);
  EXPECT_EQ(facts.userName, u"WS\\bob");
  EXPECT_EQ(facts.imagePath, u"C:\\Tools\\a.exe");
  EXPECT_EQ(facts.startTime, 77u);
  EXPECT_TRUE(ProcessHistory().QueryProcessProperty(history.get(), 200, 2));
  EXPECT_FALSE(ProcessHistory().QueryProcessProperty(history.get(), 200, 3));
  EXPECT_FALSE(ProcessHistory().FindProcess(history.get(), 555, facts));
  EXPECT_FALSE(ProcessHistory().FindProcess(nullptr, 200, facts));
  // The user alone answers as the whole facts do.
  std::u16string user;
  ASSERT_TRUE(ProcessHistory().FindProcessUser(history.get(), 200, user));
  EXPECT_EQ(user, u"WS\\bob");
  EXPECT_FALSE(ProcessHistory().FindProcessUser(history.get(), 555, user));
  EXPECT_FALSE(ProcessHistory().FindProcessUser(nullptr, 200, user));
  InstallProcessHistoryHooks(nullptr);
}

// A history whose lists claim far more entries than they hold (null past
// the end): the queries take what is there, size nothing by the claimed
// count and stop at the list's end.
class OverstatingHistory final : public VexoObject<OverstatingHistory, ProcessHistoryService> {
 public:
  using VexoInterfaces = InterfaceMap<InterfaceEntry<ProcessHistoryService>>;

  class Records final : public VexoObject<Records, HostHistoryRecordList> {
   public:
    using VexoInterfaces = InterfaceMap<>;
    uint32_t GetCount() override { return UINT32_MAX; }
    const HostHistoryRecord* GetRecord(uint32_t index) override { return index < 2 ? &m_records[index] : nullptr; }

   private:
    // A use of `path` by C:\x.exe, every other field zero.
    static HostHistoryRecord UseOf(const char16_t* path) {
      HostHistoryRecord record{};
      record.textA = path;
      record.textB = u"C:\\x.exe";
      return record;
    }
    HostHistoryRecord m_records[2] = {UseOf(u"C:\\a.txt"), UseOf(u"C:\\b.txt")};
  };
  class Items final : public VexoObject<Items, HostProcessItemList> {
   public:
    using VexoInterfaces = InterfaceMap<>;
    uint32_t GetCount() override { return UINT32_MAX; }
    const HostProcessItem* GetItem(uint32_t index) override { return index == 0 ? &m_item : nullptr; }

   private:
    HostProcessItem m_item{7, u"bob", u"WS", u"C:\\x.exe", u"x.exe"};
  };

  HostProcessObject* FindProcess(uint32_t) override { return nullptr; }
  HostProcessObject* FindProcessByUid(uint64_t) override { return nullptr; }
  // Each list comes with the creator's reference for the caller.
  HostHistoryRecordList* RecordsOfPath(const char16_t*, const HostHistoryQueryOptions*) override {
    return new Records();
  }
  HostHistoryRecordList* RecordsOfHash(const uint8_t*, const HostHistoryQueryOptions*) override {
    return new Records();
  }
  HostHistoryObject* ObjectOfPath(const char16_t*) override { return nullptr; }
  HostHistoryRecordList* RecordsOfObject(HostHistoryObject*, const HostHistoryQueryOptions*) override {
    return new Records();
  }
  HostProcessItemList* ItemsOfProcess(uint64_t, const char16_t*) override { return new Items(); }
};

TEST(ProcessHistoryListsTest, ACountLargerThanTheListEndsAtTheListsEnd) {
  const VexoPtr<OverstatingHistory> history = VexoPtr<OverstatingHistory>::Adopt(new OverstatingHistory());
  const uint8_t md5[16] = {1};
  std::vector<HistoryRecordItem> related;
  EXPECT_EQ(HistoryCollectRelated(history.get(), md5, related), 0);
  ASSERT_EQ(related.size(), 2u);
  EXPECT_EQ(related[1].textA, u"C:\\b.txt");
  std::vector<ProcessHistoryItem> items;
  EXPECT_EQ(HistoryCollectLimited(history.get(), 7, nullptr, items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, 7u);
}

// Hooks that only know the whole facts answer the user alone from them.
TEST(ProcessHistoryHooksTest, UserAloneComesFromTheFactsByDefault) {
  class FactsOnly final : public ProcessHistoryHooks {
   public:
    bool FindProcess(IVexoInterface*, uint32_t processId, HistoryProcessFacts& facts) override {
      if (processId == 9) return false;
      facts.available = processId != 8;
      facts.userName = u"WS\\carol";
      facts.imagePath = u"C:\\x.exe";
      return true;
    }
  } hooks;
  std::u16string user;
  ASSERT_TRUE(hooks.FindProcessUser(nullptr, 7, user));
  EXPECT_EQ(user, u"WS\\carol");
  EXPECT_FALSE(hooks.FindProcessUser(nullptr, 8, user));  // an object that is not available
  EXPECT_FALSE(hooks.FindProcessUser(nullptr, 9, user));
}

}  // namespace
