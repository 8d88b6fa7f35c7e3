// The network-attack tracker on the manual clock over the record tables of
// the agent store stand-in, with a recording stand-in of the agent side
// (items, published lists, block and unblock requests): the failed-logon
// window and its 24-hour expiry, the 50-logon threshold, the connection
// threshold of a block period, the lists and their configuration items
// (addresses that do not parse are left out), the modes, the hourly lift,
// the reset, and calls from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/monitors/network_attack_tracker.h"
#include "controller/core/records/record_tables.h"
#include "controller/log/stored_intrusion_line.h"
#include "controller/operations/report_act_support.h"
#include "controller/util/text/text_encoding.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/clock.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

// The agent side as the tracker sees it; every call is recorded.
class AttackTestHost final : public NetworkAttackHost {
 public:
  // Keeps only a non-owning pointer to the tables and hands the same pointer back through
  // RecordTables. A null pointer, as in the test without tables, therefore reaches the tracker
  // unchanged.
  explicit AttackTestHost(RecordTableSet* tables) : tables(tables) {}

  // Every Read answers from maps the test fills before Build or through the Change helpers. A
  // missing item returns false and leaves the out value untouched, which is how a test leaves a
  // setting unconfigured.
  bool ReadUInt(uint32_t item, uint32_t& value) override {
    std::lock_guard hold(lock);
    auto at = uints.find(item);
    if (at == uints.end()) return false;
    value = at->second;
    return true;
  }
  bool ReadBool(uint32_t item, bool& value) override {
    std::lock_guard hold(lock);
    auto at = bools.find(item);
    if (at == bools.end()) return false;
    value = at->second;
    return true;
  }
  bool ReadList(uint32_t item, std::vector<std::u16string>& list) override {
    std::lock_guard hold(lock);
    auto at = lists.find(item);
    if (at == lists.end()) return false;
    // Replaces the whole out list with a copy of the stored one.
    list = at->second;
    return true;
  }
  // Keeps every publish in order instead of only the latest. LastPublished can then tell "never
  // published" from "published empty". Every publish returns 0.
  uint32_t PublishList(uint32_t item, const std::vector<std::u16string>& list) override {
    std::lock_guard hold(lock);
    published.emplace_back(item, list);
    return 0;
  }
  // Writes are appended in order, so tests read back() for the newest write and index 0 for the
  // first.
  void WriteBool(uint32_t item, bool value) override {
    std::lock_guard hold(lock);
    boolWrites.emplace_back(item, value);
  }
  void WriteUInt(uint32_t item, uint32_t value) override {
    std::lock_guard hold(lock);
    uintWrites.emplace_back(item, value);
  }
  // Keeps each request's entries as sent but overwrites the port, so blockPort always holds the
  // port of the latest request.
  bool SendBlockRequest(const std::vector<AttackBlockEntry>& entries, uint32_t port) override {
    std::lock_guard hold(lock);
    blockRequests.push_back(entries);
    blockPort = port;
    return true;
  }
  void SendUnblockRequest() override {
    std::lock_guard hold(lock);
    // Only counts unblock requests; the mode tests compare this count with what each mode sends.
    ++unblockRequests;
  }
  // A fixed port passed to the tracker, which the block-request test expects back in blockPort.
  uint32_t RdpPort() override { return 3389; }
  // Reads the installed system clock, which is the fixture's manual clock, so AdvanceSeconds moves
  // the tracker's idea of now.
  int64_t Now() override { return Os::SystemUnixTime(); }
  RecordTableSet* RecordTables() override { return tables; }
  COrlendaLog* LogObject() override { return nullptr; }
  bool HasAgentInterfaces() override { return true; }

  // The last list published for `item` (false when none).
  bool LastPublished(uint32_t item, std::vector<std::u16string>& list) {
    std::lock_guard hold(lock);
    // Walks from the newest entry, so the latest publish for the item wins. An earlier non-empty
    // list is ignored once an empty one follows it, as after ResetAll or the expiry pass.
    for (auto at = published.rbegin(); at != published.rend(); ++at) {
      if (at->first == item) {
        list = at->second;
        return true;
      }
    }
    return false;
  }
  std::vector<std::pair<uint32_t, bool>> BoolWrites() {
    // Returns a copy taken under the lock, so a test can inspect it while tracker threads keep
    // writing.
    std::lock_guard hold(lock);
    return boolWrites;
  }

  // Guards every container below; the fixture's Change helpers take it too before editing the item
  // maps.
  std::mutex lock;
  RecordTableSet* tables;
  std::map<uint32_t, uint32_t> uints;
  std::map<uint32_t, bool> bools;
  std::map<uint32_t, std::vector<std::u16string>> lists;
  std::vector<std::pair<uint32_t, std::vector<std::u16string>>> published;
  std::vector<std::pair<uint32_t, bool>> boolWrites;
  std::vector<std::pair<uint32_t, uint32_t>> uintWrites;
  std::vector<std::vector<AttackBlockEntry>> blockRequests;
  uint32_t blockPort = 0;
  int unblockRequests = 0;
};

class NetworkAttackTrackerTest : public testing::Test {
 protected:
  // Resets the agent state, installs the manual clock as the system clock and builds record tables
  // over a freshly bound interface table.
  void SetUp() override {
    Agent::ResetAgentForTesting();
    // The previous clock is kept so TearDown can put it back after everything that reads time is
    // gone.
    m_previousClock = Os::InstallClock(&clock);
    agent = AgentInterfaceTable{};
    BindAgentInterfaces(agent);
    tables = RecordTableSet::Create(&agent);
    ASSERT_NE(tables, nullptr);
  }
  void TearDown() override {
    // The tracker goes before the tables because its host points into them. The clock is restored
    // only after both are destroyed.
    tracker.reset();
    tables.reset();
    Os::InstallClock(m_previousClock);
    Agent::ResetAgentForTesting();
  }
  // A fresh store, tables and host for the next case of a table.
  void Fresh() {
    // Drops the tracker first, then any unused pending host. It also clears the raw host pointer,
    // which would otherwise point into the destroyed tracker's host.
    tracker.reset();
    m_pendingHost.reset();
    host = nullptr;
    tables.reset();
    // Resetting the agent state before rebinding gives the next table row empty records, so counts
    // from the previous row do not carry over.
    Agent::ResetAgentForTesting();
    agent = AgentInterfaceTable{};
    BindAgentInterfaces(agent);
    tables = RecordTableSet::Create(&agent);
    ASSERT_NE(tables, nullptr);
  }

  // A host over the tables whose items the test fills before Build.
  AttackTestHost& Host() {
    // Creates the host on first use and reuses it until Build, so several Host() calls fill the
    // same maps. It binds to whatever tables exist at that moment, which is null when a test reset
    // them first.
    if (m_pendingHost == nullptr) m_pendingHost = std::make_unique<AttackTestHost>(tables.get());
    return *m_pendingHost;
  }
  // Builds the tracker over the host; the host stays reachable as `host`.
  NetworkAttackTracker& Build() {
    // The reference is taken before the move. After the move the tracker owns the host and `host`
    // is a non-owning pointer that stays valid for the tracker's lifetime.
    AttackTestHost& made = Host();
    host = &made;
    // After this move m_pendingHost is null, so a later Host() call would make a new host that
    // this tracker never sees.
    tracker = std::make_unique<NetworkAttackTracker>(std::move(m_pendingHost));
    return *tracker;
  }
  // Sets an item and reports its change, as the agent does.
  void ChangeUInt(uint32_t item, uint32_t value) {
    {
      // The value is stored under the host lock before OnConfigChanged, so the tracker's read of
      // the item sees the new value.
      std::lock_guard hold(host->lock);
      host->uints[item] = value;
    }
    tracker->OnConfigChanged(item);
  }
  void ChangeBool(uint32_t item, bool value) {
    {
      std::lock_guard hold(host->lock);
      host->bools[item] = value;
    }
    tracker->OnConfigChanged(item);
  }
  void ChangeList(uint32_t item, std::vector<std::u16string> list) {
    {
      std::lock_guard hold(host->lock);
      host->lists[item] = std::move(list);
    }
    tracker->OnConfigChanged(item);
  }

  void FailLogons(std::u16string_view account, int count) {
    // Each iteration records one failed logon, keyed by the account's path hash. Without an
    // Advance, all attempts carry the same second.
    for (int index = 0; index < count; ++index) tracker->RecordSourceLogin(HashPathKey(account), Now(), account);
  }
  void ConnectFrom(std::u16string_view address, int count) {
    // Records connections the same way, but through RecordSessionSource.
    for (int index = 0; index < count; ++index) tracker->RecordSessionSource(HashPathKey(address), Now(), address);
  }
  uint32_t FailedLogonCount(std::u16string_view account) {
    NetworkSourceRecord* record = nullptr;
    // Looks up the account in the network-source table. A failed lookup or a null record gives 0;
    // otherwise the result is whatever AddAttemptAndCount returns at the current time. The record
    // is then released unchanged.
    if (tables->FindOrCreateNetworkSourceRecord(&record, 1, HashPathKey(account)) < 0 || record == nullptr) return 0;
    const uint32_t count = record->window.AddAttemptAndCount(Now());
    ReleaseNetworkSourceRecord(record, kReleaseUnchanged);
    return count;
  }
  uint32_t ConnectionCount(std::u16string_view address) {
    AccountRecord* record = nullptr;
    // Looks up the address in the account-record table, which is where the tests read connection
    // counts; the rest is the same as FailedLogonCount.
    if (tables->FindOrCreateAccountRecord(&record, 1, HashPathKey(address)) < 0 || record == nullptr) return 0;
    const uint32_t count = record->window.AddAttemptAndCount(Now());
    ReleaseAccountRecord(record, kReleaseUnchanged);
    return count;
  }
  int64_t Now() const { return Os::SystemUnixTime(); }
  // Advance takes milliseconds, so for example 86400 seconds becomes 86,400,000.
  void AdvanceSeconds(int64_t seconds) { clock.Advance(static_cast<uint64_t>(seconds) * 1000); }

  // Lives in the fixture so its address stays valid for as long as it is installed.
  Os::ManualClock clock;
  AgentInterfaceTable agent;
  std::unique_ptr<RecordTableSet> tables;
  std::unique_ptr<NetworkAttackTracker> tracker;
  AttackTestHost* host = nullptr;

 private:
  Os::Clock* m_previousClock = nullptr;
  // The host made by Host() and not yet handed to a tracker; null once Build has run.
  std::unique_ptr<AttackTestHost> m_pendingHost;
};

// In every row, 49 failures give 0 and publish nothing. Fifty failures give 9 in mode 1 and 0x20
// in mode 2, and publish both lists, but only while the block-active item is true.
TEST_F(NetworkAttackTrackerTest, SuccessfulLogonAfterFiftyFailuresIsAnIntrusionOnlyWhileTheBlockIsActive) {
  struct Case {
    const char* what;
    uint32_t mode;
    int failures;
    bool blockActive;
    uint32_t answer;
    bool listed;
  };
  const Case cases[] = {
      {"49 failures", 1, 49, true, 0, false},
      {"50 failures, detect mode", 1, 50, true, 9, true},
      {"50 failures, block mode", 2, 50, true, 0x20, true},
      {"50 failures, no block active", 1, 50, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    // Items set before Build are the ones the tracker reads while it is being constructed.
    Host().uints[kAttackItemMode] = c.mode;
    Host().bools[kAttackItemBlockActive] = c.blockActive;
    Build();
    FailLogons(u"BOB", c.failures);
    EXPECT_EQ(tracker->CountWrongLogin(u"BOB", u"203.0.113.7", HashPathKey(u"BOB")), c.answer);
    std::vector<std::u16string> accounts;
    std::vector<std::u16string> sources;
    // LastPublished returns false when nothing was ever published for the item, which is what the
    // rows without a listing expect.
    EXPECT_EQ(host->LastPublished(kAttackItemBlockedAccounts, accounts), c.listed);
    EXPECT_EQ(host->LastPublished(kAttackItemBlockedSources, sources), c.listed);
    if (c.listed) {
      EXPECT_EQ(accounts, std::vector<std::u16string>{u"BOB"});
      // The account is published as BOB and the source as the address passed to CountWrongLogin.
      EXPECT_EQ(sources, std::vector<std::u16string>{u"203.0.113.7"});
    }
  }
}

TEST_F(NetworkAttackTrackerTest, FailedLogonsExpireAfterADayAndTheFiftyFirstDropsTheOldest) {
  Host().uints[kAttackItemMode] = 1;
  Build();
  // 51 failures at the same second give a count of 50, and the account counts as under attack.
  FailLogons(u"ALICE", 51);
  EXPECT_EQ(FailedLogonCount(u"ALICE"), 50u);
  EXPECT_TRUE(tracker->IsAccountUnderAttack(HashPathKey(u"ALICE"), u"ALICE"));
  // All failures share one timestamp. After 86399 seconds they are still inside the day; two more
  // seconds (86401 in total) put them outside it, and the count drops to 0.
  AdvanceSeconds(86399);
  EXPECT_TRUE(tracker->IsAccountUnderAttack(HashPathKey(u"ALICE"), u"ALICE"));
  AdvanceSeconds(2);
  EXPECT_FALSE(tracker->IsAccountUnderAttack(HashPathKey(u"ALICE"), u"ALICE"));
  EXPECT_EQ(FailedLogonCount(u"ALICE"), 0u);
}

TEST_F(NetworkAttackTrackerTest, BlockPeriodBlocksSourcesWithTwentyThreeConnectionsAndLastsADay) {
  Host().uints[kAttackItemMode] = 1;
  Build();
  ConnectFrom(u"198.51.100.23", 23);
  ConnectFrom(u"198.51.100.22", 22);
  ConnectFrom(u"10.0.0.256", 23);  // kept as given, but no IPv4 address
  ConnectFrom(u"1.2.3.0004", 23);  // leading zeros: still dotted decimal
  // Captured before ApplyResponse with the clock not moving in between, so the block time must be
  // exactly start + 86400.
  const int64_t start = Now();
  EXPECT_TRUE(tracker->ApplyResponse(kAttackConnectionThreshold));
  EXPECT_EQ(tracker->BlockTime(), start + 86400);
  // The response writes the block-active item true as its latest bool write.
  EXPECT_EQ(host->BoolWrites().back(), std::make_pair(kAttackItemBlockActive, true));
  std::vector<std::u16string> blocked = tracker->List(NetworkAttackTracker::kBlockedSources);
  // The test does not depend on list order, so the list is sorted before comparing.
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(blocked, (std::vector<std::u16string>{u"1.2.3.0004", u"198.51.100.23"}));
  EXPECT_EQ(ConnectionCount(u"198.51.100.23"), 0u);
  EXPECT_EQ(ConnectionCount(u"198.51.100.22"), 22u);
  EXPECT_EQ(ConnectionCount(u"10.0.0.256"), 0u);
  EXPECT_EQ(ConnectionCount(u"1.2.3.0004"), 0u);
}

TEST_F(NetworkAttackTrackerTest, OnlyDottedDecimalIpv4TextsAreBlockedFromConnectionRecords) {
  struct Case {
    const char16_t* text;
    bool dotted;
  };
  // Accepted texts have four dot-separated decimal parts, each at most 255, and leading zeros are
  // allowed (0004, 0255). Empty parts, a fifth part, letters, a trailing space, 1234, 0256 and a
  // twenty-digit part are all rejected.
  const Case cases[] = {
      // clang-format off
      {u"10.0.0.255", true}, {u"10.0.0.256", false}, {u"1.2.3", false},  {u"fe80::1", false},
      {u"1..2.3", false},    {u"1.2.3.4.5", false},  {u"", false},       {u"a.b.c.d", false},
      {u"1.2.3.4 ", false},  {u"0.0.0.0", true},     {u"1234.1.1.1", false},
      {u"1.2.3.0004", true}, {u"0255.1.1.1", true},  {u"1.2.3.0256", false},
      {u"1.2.3.99999999999999999999", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    // Converted to UTF-8 so that a failing row shows its text.
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    EXPECT_EQ(IsDottedIpv4Text(c.text), c.dotted);
  }
}

TEST_F(NetworkAttackTrackerTest, LocalAddressesAreSkippedUnlessCountedToo) {
  struct Case {
    const char16_t* text;
    bool local;
  };
  const Case cases[] = {
      // clang-format off
      {u"192.168.1.10", true}, {u"10.1.2.3", true},      {u"172.16.0.1", true},   {u"172.31.255.1", true},
      {u"172.32.0.1", false},  {u"169.254.3.4", true},   {u"127.0.0.1", false},   {u"8.8.8.8", false},
      {u"::1", false},         {u"fe80::1", true},       {u"fd00::1", true},      {u"fc00::2", true},
      {u"ff02::1", true},      {u"ff0e::1", false},      {u"100::1", true},       {u"2001:db8::1", false},
      {u"not an address", false}, {u"", false},          {u"999.1.1.1", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    EXPECT_EQ(IsLocalNetworkAddressText(c.text, false), c.local);
    // Passing true makes every text non-local, the private ones included.
    EXPECT_FALSE(IsLocalNetworkAddressText(c.text, true));
  }
  // The tracker's item decides for the acts.
  Build();
  // With the item unset the tracker counts no local addresses; setting the item and reporting the
  // change turns it on.
  EXPECT_FALSE(tracker->CountsLocalAddresses());
  ChangeBool(kAttackItemLocalToo, true);
  EXPECT_TRUE(tracker->CountsLocalAddresses());
}

TEST_F(NetworkAttackTrackerTest, AddressesThatDoNotParseAreLeftOutOfTheBlockRequest) {
  Host().uints[kAttackItemMode] = 2;
  Host().lists[kAttackItemBlockedSources] = {u"203.0.113.9", u"not an address", u"", u"10.0.0.999", u"2001:db8::1",
                                             u"bogus::zz",   u"198.51.100.4"};
  Host().lists[kAttackItemExcludedSources] = {u"198.51.100.4", u"garbage;;", u"::::"};
  Build();
  ASSERT_FALSE(host->blockRequests.empty());
  const std::vector<AttackBlockEntry>& entries = host->blockRequests.back();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].ipv6);
  // Only the first four bytes of the IPv4 entry are compared. For the IPv6 entry only its first
  // two bytes, 0x20 and 0x01, are checked.
  EXPECT_EQ((std::vector<uint8_t>(entries[0].bytes.begin(), entries[0].bytes.begin() + 4)),
            (std::vector<uint8_t>{203, 0, 113, 9}));
  EXPECT_TRUE(entries[1].ipv6);
  EXPECT_EQ(entries[1].bytes[0], 0x20);
  EXPECT_EQ(entries[1].bytes[1], 0x01);
  EXPECT_EQ(host->blockPort, 3389u);
  // A list of nothing but bad texts still gives a request, with no entry.
  ChangeList(kAttackItemBlockedSources, {u"x", u"300.1.1.1"});
  // The change is reported and a request is still sent, with zero entries.
  EXPECT_TRUE(host->blockRequests.back().empty());
}

TEST_F(NetworkAttackTrackerTest, ExcludedSourcesAreNeverBlockedNorSent) {
  Host().uints[kAttackItemMode] = 2;
  Host().lists[kAttackItemExcludedSources] = {u"203.0.113.50"};
  Host().lists[kAttackItemBlockedSources] = {u"203.0.113.50"};
  Build();
  // The blocked sources less the excluded ones are none: no request.
  EXPECT_TRUE(host->blockRequests.empty());
  tracker->AddBlockedSource(u"203.0.113.50");
  tracker->AddBlockedSource(u"");
  // Adding an excluded source or the empty text leaves the list as the item gave it: one entry, no
  // duplicate. Nothing is published.
  EXPECT_EQ(tracker->List(NetworkAttackTracker::kBlockedSources), std::vector<std::u16string>{u"203.0.113.50"});
  std::vector<std::u16string> published;
  EXPECT_FALSE(host->LastPublished(kAttackItemBlockedSources, published));
  EXPECT_TRUE(tracker->IsAllowedSource(u"203.0.113.50"));
}

TEST_F(NetworkAttackTrackerTest, ModesDecideTheBlockAndUnblockRequests) {
  struct Case {
    const char* what;
    uint32_t mode;
    int unblocks;
    size_t blocks;
    bool filterItem;
  };
  // Modes 0 and 1 send two unblock requests and no block request during Build. Mode 2 sends one of
  // each and first writes kAttackItemFilterBlocking as 1. 0x102 behaves like 2 because only the
  // low byte of the mode counts.
  const Case cases[] = {
      {"off", 0, 2, 0, false},
      {"detect", 1, 2, 0, false},
      {"block", 2, 1, 1, true},
      {"block, only the low byte", 0x102, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Host().uints[kAttackItemMode] = c.mode;
    Host().lists[kAttackItemBlockedSources] = {u"203.0.113.9"};
    Build();
    EXPECT_EQ(host->unblockRequests, c.unblocks);
    EXPECT_EQ(host->blockRequests.size(), c.blocks);
    EXPECT_EQ(!host->uintWrites.empty(), c.filterItem);
    if (c.filterItem) {
      EXPECT_EQ(host->uintWrites[0], std::make_pair(kAttackItemFilterBlocking, 1u));
    }
  }
  Fresh();
  Host().uints[kAttackItemMode] = 1;
  Host().lists[kAttackItemBlockedSources] = {u"203.0.113.9"};
  Build();
  // Switching from detect to block sends the first block request. Switching back adds one unblock
  // to the two sent by Build, giving 3.
  ChangeUInt(kAttackItemMode, 2);
  EXPECT_EQ(host->blockRequests.size(), 1u);
  ChangeUInt(kAttackItemMode, 1);
  EXPECT_EQ(host->unblockRequests, 3);
  // In detect mode a newly reported blocked source sends nothing.
  ChangeList(kAttackItemBlockedSources, {u"203.0.113.9", u"198.51.100.1"});
  EXPECT_EQ(host->blockRequests.size(), 1u);
}

TEST_F(NetworkAttackTrackerTest, AnAccountTakenOffTheListStartsAfresh) {
  Host().uints[kAttackItemMode] = 1;
  Host().lists[kAttackItemBlockedAccounts] = {u"BOB", u"CAROL"};
  Build();
  FailLogons(u"BOB", 10);
  FailLogons(u"CAROL", 10);
  // BOB leaves the list and his failed-logon record starts again at 0. CAROL, listed again in
  // lower case, keeps her 10, because ListContains ignores case.
  ChangeList(kAttackItemBlockedAccounts, {u"carol"});
  EXPECT_EQ(FailedLogonCount(u"BOB"), 0u);
  EXPECT_EQ(FailedLogonCount(u"CAROL"), 10u);
  EXPECT_TRUE(tracker->ListContains(u"Carol", NetworkAttackTracker::kBlockedAccounts));
  EXPECT_FALSE(tracker->ListContains(u"bob", NetworkAttackTracker::kBlockedAccounts));
}

TEST_F(NetworkAttackTrackerTest, HourlyPassLiftsAnAccountOnlyAfterItsBlockPeriod) {
  Host().uints[kAttackItemMode] = 2;
  Build();
  FailLogons(u"BOB", 50);
  ASSERT_TRUE(tracker->IsAccountUnderAttack(HashPathKey(u"BOB"), u"BOB"));
  ASSERT_TRUE(tracker->ApplyResponse(kAttackConnectionThreshold));
  ChangeBool(kAttackItemBlockActive, true);
  // With the block period running and block-active true, the 50-failure account gives 0x20 and is
  // put on the blocked-accounts list.
  EXPECT_EQ(tracker->CountWrongLogin(u"BOB", u"203.0.113.7", HashPathKey(u"BOB")), 0x20u);
  tracker->StoredLine()->StoreFirst(";5;middle");

  // One hour into the one-day period, the pass keeps both the account and the stored line.
  AdvanceSeconds(3600);
  tracker->ExpireAccountBlocks();
  EXPECT_TRUE(tracker->ListContains(u"BOB", NetworkAttackTracker::kBlockedAccounts));
  EXPECT_TRUE(tracker->StoredLine()->IsStored());

  // 3600 + 82801 = 86401 seconds after the response, one second past the block period. The pass
  // empties the list, zeroes BlockTime, writes block-active false, publishes an empty account list
  // and clears the stored line.
  AdvanceSeconds(86400 - 3600 + 1);
  tracker->ExpireAccountBlocks();
  EXPECT_TRUE(tracker->HasNoBlockedAccounts());
  EXPECT_EQ(tracker->BlockTime(), 0);
  EXPECT_EQ(host->BoolWrites().back(), std::make_pair(kAttackItemBlockActive, false));
  // Seeded with "x" so the check proves that LastPublished overwrote it with the empty list.
  std::vector<std::u16string> accounts{u"x"};
  ASSERT_TRUE(host->LastPublished(kAttackItemBlockedAccounts, accounts));
  EXPECT_TRUE(accounts.empty());
  EXPECT_FALSE(tracker->StoredLine()->IsStored());
}

// The logon gives the name as typed; the list keeps it upper-cased, and the
// lift finds it all the same.
TEST_F(NetworkAttackTrackerTest, ALaterSuccessfulLogonLiftsTheBlockOnceThePeriodIsOver) {
  Host().uints[kAttackItemMode] = 1;
  Build();
  FailLogons(u"bob", 50);
  ASSERT_TRUE(tracker->ApplyResponse(kAttackConnectionThreshold));
  ChangeBool(kAttackItemBlockActive, true);
  // The logon name is given in lower case and the list holds it upper-cased. After 86401 seconds
  // the same logon gives 0 and lifts the block.
  EXPECT_EQ(tracker->CountWrongLogin(u"bob", u"203.0.113.7", HashPathKey(u"bob")), 9u);
  EXPECT_EQ(tracker->List(NetworkAttackTracker::kBlockedAccounts), std::vector<std::u16string>{u"BOB"});
  AdvanceSeconds(86401);
  EXPECT_EQ(tracker->CountWrongLogin(u"bob", u"203.0.113.7", HashPathKey(u"bob")), 0u);
  EXPECT_TRUE(tracker->HasNoBlockedAccounts());
  EXPECT_EQ(tracker->BlockTime(), 0);
}

TEST_F(NetworkAttackTrackerTest, ResetClearsListsRecordsBlockAndStoredLineAndWithdrawsBlocks) {
  Host().uints[kAttackItemMode] = 2;
  Build();
  FailLogons(u"BOB", 50);
  ConnectFrom(u"198.51.100.5", 5);
  ASSERT_TRUE(tracker->ApplyResponse(kAttackConnectionThreshold));
  ChangeBool(kAttackItemBlockActive, true);
  tracker->CountWrongLogin(u"BOB", u"203.0.113.7", HashPathKey(u"BOB"));
  tracker->StoredLine()->StoreFirst(";5;middle");
  // Counted before the reset so the test can check that ResetAll sends exactly one more unblock
  // request.
  const int unblocksBefore = host->unblockRequests;

  tracker->ResetAll();
  std::vector<std::u16string> list{u"x"};
  ASSERT_TRUE(host->LastPublished(kAttackItemBlockedAccounts, list));
  EXPECT_TRUE(list.empty());
  // Re-seeded so that the sources check cannot pass on the accounts result.
  list = {u"x"};
  ASSERT_TRUE(host->LastPublished(kAttackItemBlockedSources, list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(host->BoolWrites().back(), std::make_pair(kAttackItemBlockActive, false));
  EXPECT_EQ(tracker->BlockTime(), 0);
  EXPECT_FALSE(tracker->StoredLine()->IsStored());
  EXPECT_EQ(host->unblockRequests, unblocksBefore + 1);
  // Besides the lists and the block, ResetAll also clears the connection records.
  EXPECT_EQ(ConnectionCount(u"198.51.100.5"), 0u);
}

TEST_F(NetworkAttackTrackerTest, WithoutRecordTablesNothingIsCountedAndNothingFails) {
  // The tables are dropped before Host(), so the host hands the tracker a null table set. Every
  // call then returns zero or false, and UpdateBlocks returns the value the test spells as
  // 0x80000000 cast to int32_t.
  tables.reset();
  Host().uints[kAttackItemMode] = 1;
  Build();
  FailLogons(u"BOB", 60);
  ConnectFrom(u"198.51.100.5", 30);
  EXPECT_EQ(tracker->CountWrongLogin(u"BOB", u"203.0.113.7", HashPathKey(u"BOB")), 0u);
  EXPECT_FALSE(tracker->IsAccountUnderAttack(HashPathKey(u"BOB"), u"BOB"));
  EXPECT_EQ(tracker->UpdateBlocks(23, false), static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(tracker->CheckOperationSource(nullptr, nullptr, nullptr), 0u);
  tracker->ExpireAccountBlocks();
  tracker->ResetAll();
}

// Logons, connections, configuration changes, the hourly pass and resets
// from several threads at once (run under ThreadSanitizer too).
TEST_F(NetworkAttackTrackerTest, CallsFromSeveralThreadsAtOnce) {
  // Three threads wait on the atomic flag so they start together. One fails logons and counts
  // wrong logins; one records connections and applies responses; one reports list changes, runs
  // the pass, stores lines and resets on rounds 0, 50, 100 and 150.
  Host().uints[kAttackItemMode] = 2;
  Host().bools[kAttackItemBlockActive] = true;
  Build();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 200; ++round) {
      tracker->RecordSourceLogin(HashPathKey(u"BOB"), Now(), u"BOB");
      // The source is added only when RecordConnectionAttempt returns non-zero, so the add races
      // with the resets on the third thread.
      if (tracker->RecordConnectionAttempt(HashPathKey(u"BOB"), u"BOB") != 0) tracker->AddBlockedSource(u"203.0.113.7");
      tracker->CountWrongLogin(u"BOB", u"203.0.113.7", HashPathKey(u"BOB"));
    }
  });
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 200; ++round) {
      tracker->RecordSessionSource(HashPathKey(u"198.51.100.9"), Now(), u"198.51.100.9");
      tracker->ApplyResponse(kAttackConnectionThreshold);
    }
  });
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 200; ++round) {
      // Even rounds report the sources item and odd rounds the accounts item. No list item is set
      // here, so ReadList answers false for both.
      tracker->OnConfigChanged(round % 2 == 0 ? kAttackItemBlockedSources : kAttackItemBlockedAccounts);
      tracker->ExpireAccountBlocks();
      tracker->StoredLine()->StoreFirst(";5;line");
      if (round % 50 == 0) tracker->ResetAll();
    }
  });
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  // Whatever the interleaving, the lists hold no duplicates.
  const std::vector<std::u16string> sources = tracker->List(NetworkAttackTracker::kBlockedSources);
  EXPECT_LE(sources.size(), 2u);
}

// Wrong logins of an account under attack write its block time into its
// record while flushes write the records back and let them go, and the
// hourly pass reads them (ThreadSanitizer watches the record's fields).
TEST_F(NetworkAttackTrackerTest, WrongLoginsBesideFlushesOfTheRecords) {
  // The clock never moves in this test, so the block period stays open throughout. After the race,
  // BOB still has 50 failures and is still listed.
  Host().uints[kAttackItemMode] = 2;
  Host().bools[kAttackItemBlockActive] = true;
  Build();
  FailLogons(u"BOB", 50);
  ASSERT_TRUE(tracker->ApplyResponse(kAttackConnectionThreshold));
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    // Loops until the main thread sets done, so flushes and passes overlap every one of the 300
    // wrong logins.
    while (!done.load()) {
      tables->FlushNetworkSourceRecords();
      tracker->ExpireAccountBlocks();
    }
  });
  for (int round = 0; round < 300; ++round) {
    EXPECT_EQ(tracker->CountWrongLogin(u"BOB", u"203.0.113.7", HashPathKey(u"BOB")), 0x20u);
  }
  done.store(true);
  flusher.join();
  EXPECT_EQ(FailedLogonCount(u"BOB"), 50u);
  EXPECT_TRUE(tracker->ListContains(u"BOB", NetworkAttackTracker::kBlockedAccounts));
}

// Connections from new sources write each source's address into its
// connection record while block updates visit the records and flush them
// (ThreadSanitizer watches the record's fields).
TEST_F(NetworkAttackTrackerTest, ConnectionsBesideBlockUpdatesOfTheRecords) {
  // The updater calls UpdateBlocks nonstop while the main thread records connections from
  // addresses it has not seen before.
  Host().uints[kAttackItemMode] = 2;
  Build();
  std::atomic<bool> done{false};
  std::thread updater([&] {
    while (!done.load()) tracker->UpdateBlocks(kAttackConnectionThreshold, false);
  });
  for (int round = 0; round < 300; ++round) {
    // round % 40 spreads 300 connections so that the first 20 addresses get 8 and the rest get 7
    // (300 = 40·7 + 20). Every count stays under the 23 that blocked earlier.
    const std::u16string address = Utf8ToUtf16("198.51.100." + std::to_string(round % 40));
    tracker->RecordSessionSource(HashPathKey(address), Now(), address);
  }
  done.store(true);
  updater.join();
  // 300 connections over 40 sources: none reached the threshold.
  EXPECT_TRUE(tracker->List(NetworkAttackTracker::kBlockedSources).empty());
}

// The flusher's hourly chore reaches the installed tracker only, and a
// tracker uninstalled and dropped while passes run stays whole until the
// running pass ends.
TEST_F(NetworkAttackTrackerTest, HourlyPassRunsOnTheInstalledTrackerAndOutlivesItsRemoval) {
  // A pass before any tracker is installed runs first; the test only requires it to return.
  RunNetworkAttackHourlyPass();
  auto activeHost = std::make_unique<AttackTestHost>(tables.get());
  activeHost->bools[kAttackItemBlockActive] = true;
  auto shared = std::make_shared<NetworkAttackTracker>(std::move(activeHost));
  // Installing the tracker makes the global stored line the tracker's own.
  InstallNetworkAttackTracker(shared);
  EXPECT_EQ(TheStoredIntrusionLine(), shared->StoredLine());
  shared->RecordSourceLogin(HashPathKey(u"BOB"), Now(), u"BOB");
  shared->AddBlockedAccount(u"bob");
  // The account is added in lower case and the response starts the block period. The clock does
  // not move, so the next pass keeps the account.
  ASSERT_TRUE(shared->ApplyResponse(kAttackConnectionThreshold));
  // Within the block period the pass keeps the account.
  RunNetworkAttackHourlyPass();
  EXPECT_FALSE(shared->HasNoBlockedAccounts());

  // Passes running while trackers are replaced and the last one dropped.
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop.load()) RunNetworkAttackHourlyPass();
  });
  // Each round installs a new tracker over the same tables, and the local `next` goes out of scope
  // at the end of the round. All the while the flusher keeps running passes.
  for (int round = 0; round < 50; ++round) {
    auto host = std::make_unique<AttackTestHost>(tables.get());
    host->bools[kAttackItemBlockActive] = true;
    auto next = std::make_shared<NetworkAttackTracker>(std::move(host));
    next->AddBlockedAccount(u"carol");
    InstallNetworkAttackTracker(next);
  }
  // Uninstalls and then drops the test's own reference while the flusher may still be inside a
  // pass. Afterwards both global getters return null.
  InstallNetworkAttackTracker(nullptr);
  shared.reset();
  stop.store(true);
  flusher.join();
  EXPECT_EQ(TheNetworkAttackTracker(), nullptr);
  EXPECT_EQ(TheStoredIntrusionLine(), nullptr);
}

}  // namespace
