// The session-id table: short ids seeded from the process's uid, stable per
// key from their valid-from time on, the wrap below 65,000, the trim of the
// least recently used entries at 50,000, the table shared by the instances of
// one process, and calls in flight while an instance closes.
#include "controller/util/common/session_id_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Vexo::Controller {
namespace {

constexpr uint64_t kTime = 1704067200;  // 2024-01-01

TEST(SessionIdTable, AnswersNothingForWhatItCannotKeep) {
  SessionIdTable closed([] { return 0x10005ull; });
  EXPECT_FALSE(closed.IsReady());
  EXPECT_EQ(closed.GetOrAddShortId(4, kTime), 0);
  EXPECT_EQ(closed.AddEntry(4, kTime), 0);

  SessionIdTable table([] { return 0x10005ull; });
  table.Open();
  ASSERT_TRUE(table.IsReady());
  EXPECT_EQ(table.GetOrAddShortId(0xFFFFFFFFu, kTime), 0) << "the key all ones is no key";
  EXPECT_EQ(table.GetOrAddShortId(4, 0), 0) << "no time";
  EXPECT_EQ(table.AddEntry(4, 0), 0) << "no valid-from time";
  EXPECT_EQ(table.EntryCount(), 0u);
}

TEST(SessionIdTable, HandsOutIdsFromTheUidsLowBitsAndKeepsThemPerKey) {
  SessionIdTable table([] { return 0xABCD00010005ull; });
  table.Open();
  EXPECT_EQ(table.GetOrAddShortId(7, kTime), 5);
  EXPECT_EQ(table.GetOrAddShortId(8, kTime), 6);
  EXPECT_EQ(table.GetOrAddShortId(7, kTime + 3600), 5) << "the same key keeps its id";
  // A new entry is valid from two days before the time asked: a time within
  // them still finds it, an earlier one replaces it with a new id.
  EXPECT_EQ(table.GetOrAddShortId(7, kTime - kSessionEntryLeadSeconds), 5);
  EXPECT_EQ(table.GetOrAddShortId(7, kTime - kSessionEntryLeadSeconds - 1), 7);
  EXPECT_EQ(table.GetOrAddShortId(7, kTime), 7);
  EXPECT_EQ(table.EntryCount(), 2u);
  // An explicit entry replaces the key's entry with the next id.
  EXPECT_EQ(table.AddEntry(8, kTime), 8);
  EXPECT_EQ(table.GetOrAddShortId(8, kTime - 1), 9) << "the explicit entry is valid from its own time only";
}

TEST(SessionIdTable, NeverHandsOutIdZero) {
  // A uid whose low 16 bits are 0 would hand out 0, which reads as "none".
  SessionIdTable table([] { return 0x70000ull; });
  table.Open();
  EXPECT_EQ(table.GetOrAddShortId(1, kTime), 1);
  EXPECT_EQ(table.GetOrAddShortId(1, kTime), 1);
  EXPECT_EQ(table.GetOrAddShortId(2, kTime), 2);
}

TEST(SessionIdTable, ATimeWithinTheFirstTwoDaysIsFoundAgain) {
  SessionIdTable table([] { return 3ull; });
  table.Open();
  EXPECT_EQ(table.GetOrAddShortId(1, 100), 3);
  EXPECT_EQ(table.GetOrAddShortId(1, 100), 3) << "not a new id on every lookup";
  EXPECT_EQ(table.EntryCount(), 1u);
}

TEST(SessionIdTable, WrapsBelow65000ToOne) {
  SessionIdTable table([] { return 3ull; });
  table.Open();
  table.SetNextIdForTest(kSessionShortIdWrap - 1);
  EXPECT_EQ(table.GetOrAddShortId(1, kTime), 64999);
  EXPECT_EQ(table.GetOrAddShortId(2, kTime), 1);
  EXPECT_EQ(table.GetOrAddShortId(3, kTime), 2);
  EXPECT_EQ(table.GetOrAddShortId(1, kTime), 64999) << "a wrap trims only the least recently used";
}

TEST(SessionIdTable, TrimsTheLeastRecentlyUsedAt50000) {
  SessionIdTable table([] { return 3ull; });
  table.Open();
  for (uint32_t key = 0; key < kSessionTableTrimAt; ++key) {
    table.InsertEntryForTest(key, static_cast<uint16_t>(key % 60000 + 1), 1, 1000 + key);
  }
  EXPECT_EQ(table.EntryCount(), kSessionTableTrimAt);
  table.AddEntry(900000, kTime);
  // 35 % of 50,000 go, the oldest uses first.
  EXPECT_EQ(table.EntryCount(), kSessionTableTrimAt - 17500 + 1);
  EXPECT_EQ(table.GetOrAddShortId(49999, kTime), 49999 % 60000 + 1) << "a recent entry stays";
  const size_t before = table.EntryCount();
  table.GetOrAddShortId(17499, kTime);
  EXPECT_EQ(table.EntryCount(), before + 1) << "the oldest entries are gone";
}

TEST(SessionIdTable, OneTableIsSharedByTheInstancesOfAProcess) {
  SessionIdTable first([] { return 10ull; });
  SessionIdTable second([] { return 20ull; });
  first.Open();
  second.Open();
  EXPECT_EQ(first.GetOrAddShortId(1, kTime), 10);
  EXPECT_EQ(second.GetOrAddShortId(1, kTime), 10);
  EXPECT_EQ(second.GetOrAddShortId(2, kTime), 11);
  first.Close();
  EXPECT_FALSE(first.IsReady());
  EXPECT_EQ(first.GetOrAddShortId(1, kTime), 0);
  EXPECT_EQ(second.GetOrAddShortId(1, kTime), 10) << "the other user keeps the table";
  second.Close();
  // The last user freed it: a new opener starts empty.
  SessionIdTable third([] { return 30ull; });
  third.Open();
  EXPECT_EQ(third.EntryCount(), 0u);
  EXPECT_EQ(third.GetOrAddShortId(1, kTime), 30);
}

TEST(SessionIdTable, CallsInFlightWhileAnInstanceCloses) {
  SessionIdTable other([] { return 100ull; });
  other.Open();
  SessionIdTable table([] { return 100ull; });
  table.Open();
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  std::atomic<int> mismatches{0};
  for (int thread = 0; thread < 4; ++thread) {
    callers.emplace_back([&, thread] {
      while (!go.load()) std::this_thread::yield();
      for (uint32_t round = 0; round < 2000; ++round) {
        const uint32_t key = round % 50 + static_cast<uint32_t>(thread);
        const uint16_t id = table.GetOrAddShortId(key, kTime);
        const uint16_t again = other.GetOrAddShortId(key, kTime);
        if (id != 0 && again != id) mismatches.fetch_add(1);
      }
    });
  }
  go.store(true);
  table.Close();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0) << "a key has one id in the shared table";
  EXPECT_EQ(table.GetOrAddShortId(1, kTime), 0);
  EXPECT_LE(other.EntryCount(), 53u);
}

}  // namespace
}  // namespace Vexo::Controller
