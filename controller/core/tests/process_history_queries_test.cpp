// The process history queries over the host's process-history service, the
// uid cache, and the controller utilities' seam wired to them.
#include <gtest/gtest.h>

#include <memory>

#include "controller/core/process_history_queries.h"
#include "controller/util/system/process_history_hooks.h"
#include "host/process_history.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

// Builds a history process with only id, parent, image and user set; the other fields keep their
// defaults.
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
  // Three processes: 100 under parent 4, which is absent; 200 under 100, with a uid, a start time
  // and property 2; and 300 under parent 999, which is absent, with an empty image and user.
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
  // Process 200 answers its stored uid 0xABCD. Processes 100 and 300 have none, and the expected
  // uid is 0x100000000 plus the pid (0x64 is 100, 0x12C is 300). An unknown pid, or one above 32
  // bits, gives 0.
  const Case cases[] = {
      {200, 0xABCD, 100, u"WS\\bob"},
      {100, 0x100000064, kHistoryUnknownProcess, u"WS\\alice"},  // its parent is unknown
      {300, 0x10000012C, kHistoryUnknownProcess, nullptr},       // no user
      {555, 0, kHistoryUnknownProcess, nullptr},
      {0x100000000ull + 200, 0, kHistoryUnknownProcess, nullptr},  // no 32-bit id
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryProcessUidByPid(Service(), c.processId), c.uid) << c.processId;
    // The related value is the parent id only where the parent is itself in the history: 200 gives
    // 100, while 100 (parent 4) and 300 (parent 999) give kHistoryUnknownProcess.
    EXPECT_EQ(HistoryGetProcessValue(Service(), c.processId), c.related) << c.processId;
    std::u16string user = u"unchanged";
    const int32_t status = HistoryCollectProcessItems(Service(), c.processId, user);
    // A user comes back only for a process with a non-empty user name; otherwise the status is
    // kHistoryNothingKnown and the string is left as it was.
    EXPECT_EQ(status, c.user != nullptr ? 0 : kHistoryNothingKnown) << c.processId;
    EXPECT_EQ(user, c.user != nullptr ? c.user : u"unchanged") << c.processId;
  }
  // Without a service nothing is known.
  std::u16string user;
  EXPECT_EQ(QueryProcessUidByPid(nullptr, 200), 0u);
  EXPECT_EQ(HistoryGetProcessValue(nullptr, 200), kHistoryUnknownProcess);
  EXPECT_EQ(HistoryCollectProcessItems(nullptr, 200, user), kHistoryNothingKnown);
  // Asking for a query that is not offered also answers kHistoryNothingKnown.
  EXPECT_EQ(HistoryRecordsNotOffered("HistoryCollectByPath"), kHistoryNothingKnown);
}

TEST_F(ProcessHistoryQueriesTest, UidCacheRefreshesAndKeepsWhatItHad) {
  ProcessUidCache cache;
  bool added = true;
  bool refreshed = true;
  // Pid 0 is not looked up, so neither flag is set.
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 0, false, &added, &refreshed), 0u);
  EXPECT_FALSE(added || refreshed);
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false, &added, &refreshed), 0xABCDu);
  EXPECT_TRUE(added);
  // After the service forgets everything, a lookup without refresh still answers the cached uid.
  history->Clear();
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false, &added, &refreshed), 0xABCDu);  // cached
  EXPECT_FALSE(added || refreshed);
  // A refresh the service cannot answer gives 0 and keeps the entry.
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, true, &added, &refreshed), 0u);
  EXPECT_FALSE(added);
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(cache.Size(), 1u);
  // The failed refresh left the earlier uid in the cache, so a plain lookup still gives 0xABCD.
  EXPECT_EQ(cache.ResolveProcessUidCached(Service(), 200, false), 0xABCDu);
}

// The utilities ask through their seam; the core's queries answer.
TEST_F(ProcessHistoryQueriesTest, UtilitiesSeamAsksTheService) {
  // Installing wires the utilities' process-history seam to these queries; removing it at the end
  // keeps later tests unaffected.
  InstallProcessHistoryQueries();
  HistoryProcessFacts facts;
  ASSERT_TRUE(ProcessHistory().FindProcess(history.get(), 200, facts));
  EXPECT_TRUE(facts.available);
  EXPECT_EQ(facts.userName, u"WS\\bob");
  EXPECT_EQ(facts.imagePath, u"C:\\Tools\\a.exe");
  EXPECT_EQ(facts.startTime, 77u);
  EXPECT_TRUE(ProcessHistory().QueryProcessProperty(history.get(), 200, 2));
  // Property 3 was never set on 200; pid 555 is not in the history, and a null service finds
  // nothing.
  EXPECT_FALSE(ProcessHistory().QueryProcessProperty(history.get(), 200, 3));
  EXPECT_FALSE(ProcessHistory().FindProcess(history.get(), 555, facts));
  EXPECT_FALSE(ProcessHistory().FindProcess(nullptr, 200, facts));
  RemoveProcessHistoryQueries();
}

}  // namespace
