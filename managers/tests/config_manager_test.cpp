// The configuration manager against the host stand-in: subscription and
// registration, the cache and its getters, the routing of item changes, and
// finalisation.
#include "managers/config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "framework/info_discard_filter_list.h"
#include "manager_test_support.h"
#include "managers/config_access.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using Read = std::pair<int64_t, int64_t>;

class ConfigManagerTest : public ManagerTest::ManagerFixture {
 protected:
  std::vector<uint32_t> Registered() {
    // Lists the item ids the host recorded as registered by the manager's listener interface.
    return host.Config().RegisteredItems(static_cast<IItemConfigConcerned*>(manager.get()));
  }
  // Calls the listener directly, bypassing host delivery, with no third argument. It returns the
  // manager's status.
  uint32_t Change(int32_t scope, uint32_t item) { return manager->OnItemChanged(scope, item, nullptr); }

  // Expects VEXO_OK, so calling this helper on an item that is not cached fails the test.
  bool CachedBool(uint32_t item) {
    bool value = false;
    EXPECT_EQ(manager->GetCachedBool(item, &value), VEXO_OK);
    return value;
  }
  std::vector<std::u16string> CachedList(uint32_t item) {
    std::vector<std::u16string> list;
    EXPECT_EQ(manager->GetCachedStringList(item, &list), VEXO_OK);
    return list;
  }
};

// Refresh can be repeated: the second call still returns true but subscribes no second time. The
// subscriber is the manager's IItemConfigConcerned view.
TEST_F(ConfigManagerTest, RefreshSubscribesOnceAndRegistersTheWatchedIds) {
  CConfigMgrPLG& made = MakeManager();
  EXPECT_FALSE(made.IsReady());
  EXPECT_TRUE(made.Refresh());
  EXPECT_TRUE(made.Refresh());
  EXPECT_TRUE(made.IsReady());
  EXPECT_EQ(host.Log().Count("IConfigSubscription::Subscribe"), 1u);
  EXPECT_EQ(host.Log().CallsOf("IConfigSubscription::Subscribe")[0].object,
            static_cast<IItemConfigConcerned*>(manager.get()));

  const std::vector<uint32_t> ids = Registered();
  // The manager's 73 own ids come first, followed by those of the behaviour object.
  ASSERT_EQ(ids.size(), 73u + behaviourObject.watchedItems.size());
  EXPECT_EQ(ids.front(), 0x03085007u);
  EXPECT_EQ(ids[3], 0x01016002u);
  EXPECT_EQ(ids[72], 0x03018015u);
  // The 73 ids are distinct; the behaviour object's follow them even where
  // they repeat one of them.
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.begin() + 73).size(), 73u);
  // The behaviour object's first id repeats ids[3] and is still appended rather than dropped.
  EXPECT_THAT(std::vector<uint32_t>(ids.begin() + 73, ids.end()), ElementsAre(0x01016002u, 0x01016006u));
}

TEST_F(ConfigManagerTest, RefreshFillsTheCacheInItsOrder) {
  MakeManager();
  // Clearing after MakeManager leaves only the calls made by Refresh.
  host.Log().Clear();
  ASSERT_TRUE(manager->Refresh());
  // The reads run scope 0, then a block at scope 4, then scope 0 again. The test checks this exact
  // order.
  const std::vector<Read> expected = {
      {0, 0x03078003}, {0, 0x04009015}, {0, 0x0400905B}, {0, 0x0400902B}, {0, 0x03085007}, {0, 0x04009079},
      {0, 0x04009701}, {0, 0x0400A005}, {0, 0x03018015}, {0, 0x0402A010}, {4, 0x03034001}, {4, 0x03034002},
      {4, 0x03034005}, {4, 0x03034003}, {4, 0x0306F001}, {4, 0x0306F002}, {4, 0x03038001}, {4, 0x03038002},
      {4, 0x0303E001}, {4, 0x03070001}, {4, 0x03070004}, {4, 0x03070008}, {4, 0x0303E003}, {4, 0x0303E002},
      {4, 0x0400904C}, {4, 0x0200500B}, {0, 0x01012011}, {0, 0x01012055}, {0, 0x0101203D}, {0, 0x01016002},
      {0, 0x0101600A},
  };
  EXPECT_EQ(StoreReads(), expected);
  // Subscription first, reads after it.
  EXPECT_EQ(host.Log().Operations().front(), "IConfigSubscription::Subscribe");
}

TEST_F(ConfigManagerTest, RefreshReadsTheInitialisationObjectAndProcessNames) {
  auto initObject = Vexo::Host::ConfigService::Create(nullptr);
  initObject->SetBool(0, 0x01012022, true);
  initObject->SetTextList(0, 0x01012010, {u"tool.exe"});
  // The initialisation object is a separate store handed to the manager through the core. Its bool
  // is cached from there, not from the host.
  core.initConfiguration = VexoPtr<IConfigurable>(static_cast<IConfigTransport*>(initObject.get()));
  MakeReadyManager();
  EXPECT_TRUE(CachedBool(0x01012022));
  EXPECT_THAT(initObject->StoredValue(0, 0x01012010), testing::NotNull());
}

TEST_F(ConfigManagerTest, FailedSubscriptionLeavesTheManagerIdle) {
  // The subscription is refused, so Refresh fails, no listener stays registered, and the manager
  // stays idle.
  host.Config().SetSubscribeAnswer(VEXO_E_NOT_READY);
  host.Config().SetBool(0, 0x0400902B, true);
  MakeManager();
  EXPECT_FALSE(manager->Refresh());
  EXPECT_FALSE(manager->IsReady());
  EXPECT_EQ(host.Config().ListenerCount(), 0u);

  host.Log().Clear();
  // An idle manager still answers a change with VEXO_OK, but it reads nothing and forwards
  // nothing.
  EXPECT_EQ(Change(0, 0x0400902B), VEXO_OK);
  EXPECT_THAT(StoreReads(), IsEmpty());
  EXPECT_THAT(core.Forwarded(), IsEmpty());
  // The store holds true, but the idle manager makes GetConfigBoolOr return the default, false.
  EXPECT_FALSE(GetConfigBoolOr(0x0400902B, false));

  manager->Finalize();  // nothing to unsubscribe
  EXPECT_EQ(host.Log().Count("IConfigSubscription::Unsubscribe"), 0u);
}

TEST_F(ConfigManagerTest, HostWithoutConfigurationServicesIsNeverReady) {
  // Without both configuration interfaces, the manager has no store, Refresh fails, and writes
  // report not ready.
  host.Withhold(Vexo::Iid::kConfigSubscription);
  host.Withhold(Vexo::Iid::kConfigTransport);
  MakeManager();
  EXPECT_EQ(manager->Store(), nullptr);
  EXPECT_FALSE(manager->Refresh());
  EXPECT_EQ(SetConfigUInt(0, 0x02002008, 1), VEXO_E_NOT_READY);
}

// Each getter serves only the items of its own type; any other item returns VEXO_E_NOT_CACHED and
// leaves the output as preset (number stays 77).
TEST_F(ConfigManagerTest, GettersServeTheirOwnItemsOnly) {
  host.Config().SetUInt(0, 0x0400905B, 3901);
  host.Config().SetText(0, 0x04009015, u"text");
  host.Config().SetBool(4, 0x0306F001, true);
  host.Config().SetTextList(4, 0x03034002, {u"a", u"b"});
  host.Config().SetTextList(4, 0x0400904C, {u"ext"});
  host.Config().SetBool(0, 0x01012011, true);
  MakeReadyManager();

  uint32_t number = 0;
  EXPECT_EQ(manager->GetCachedUInt(0x0400905B, &number), VEXO_OK);
  EXPECT_EQ(number, 3901u);
  std::u16string text;
  EXPECT_EQ(manager->GetCachedString(0x04009015, &text), VEXO_OK);
  EXPECT_EQ(text, u"text");
  EXPECT_TRUE(CachedBool(0x0306F001));
  EXPECT_TRUE(CachedBool(0x01012011));
  EXPECT_THAT(CachedList(0x03034002), ElementsAre(u"a", u"b"));
  EXPECT_THAT(CachedList(0x0400904C), ElementsAre(u"ext"));

  // Another getter's item, an item outside the cache, and the i64 item that
  // IsCached names but no getter serves: 0x800001CB and the out untouched.
  number = 77;
  EXPECT_EQ(manager->GetCachedUInt(0x0400904C, &number), VEXO_E_NOT_CACHED);
  EXPECT_EQ(manager->GetCachedUInt(0x04009015, &number), VEXO_E_NOT_CACHED);
  EXPECT_EQ(manager->GetCachedUInt(0x12345678, &number), VEXO_E_NOT_CACHED);
  EXPECT_EQ(number, 77u);
  bool flag = false;
  EXPECT_EQ(manager->GetCachedBool(0x0401701E, &flag), VEXO_E_NOT_CACHED);
  EXPECT_EQ(manager->GetCachedUInt(0x0401701E, &number), VEXO_E_NOT_CACHED);
  EXPECT_EQ(manager->GetCachedString(0x0401701E, &text), VEXO_E_NOT_CACHED);
  std::vector<std::u16string> list;
  EXPECT_EQ(manager->GetCachedStringList(0x0401701E, &list), VEXO_E_NOT_CACHED);
  // IsCached names this item even though all four getters refuse it.
  EXPECT_TRUE(CConfigMgrPLG::IsCached(0x0401701E));
  // The controller bools are served by GetCachedBool but not named by IsCached.
  EXPECT_FALSE(CConfigMgrPLG::IsCached(0x01012011));
  EXPECT_TRUE(CConfigMgrPLG::IsCached(0x0303E002));
}

// While 0x01012055 is unreadable, its cached value follows 0x01012011: true at refresh, false
// after 0x01012011 changes to false.
TEST_F(ConfigManagerTest, ProtectionSwitchFallsBackForAnUnreadableSetASwitch) {
  host.Config().SetBool(0, 0x01012011, true);
  host.Config().SetUnreadable(0, 0x01012055, VEXO_E_NOT_OWNED);
  MakeReadyManager();
  EXPECT_TRUE(CachedBool(0x01012055));

  // On a change of 0x01012011 both are re-read, with the same fallback.
  host.Config().SetBool(0, 0x01012011, false);
  Change(0, 0x01012011);
  EXPECT_FALSE(CachedBool(0x01012011));
  EXPECT_FALSE(CachedBool(0x01012055));
  EXPECT_THAT(StoreReads(), ElementsAre(Read{0, 0x01012011}, Read{0, 0x01012055}));

  // A readable 0x01012055 keeps its own value.
  host.Config().SetBool(0, 0x01012055, true);
  Change(0, 0x01012011);
  EXPECT_TRUE(CachedBool(0x01012055));
}

// One routing expectation: the change delivered, the store reads it must cause in order, whether
// the core hears of it, and whether the hash cache reloads the item.
struct RoutingCase {
  const char* title;
  int32_t scope;
  uint32_t item;
  std::vector<Read> reads;  // store reads, in order
  bool forwarded;           // told to the controller core with (scope, item)
  bool hashReload;          // HashKnowledgeCache::Reload (item)
};

// Scope -2 stands for a change at every scope. Items differ in the scope they are re-read at:
// 0x0303E002 is read at -2, 0x0303E003 always at 4, and 0x01012011 at 0 together with 0x01012055.
// Scope-4 items are ignored at scopes 0 and 1.
TEST_F(ConfigManagerTest, ChangesAreRoutedByTheChangeTables) {
  const RoutingCase cases[] = {
      {"bool re-read and forwarded", 0, 0x03085007, {{0, 0x03085007}}, true, false},
      {"i64 re-read and forwarded", 0, 0x0401701E, {{0, 0x0401701E}}, true, false},
      {"text re-read, not forwarded", 0, 0x03078003, {{0, 0x03078003}}, false, false},
      {"rule names re-read and forwarded", -2, 0x0402A010, {{0, 0x0402A010}}, true, false},
      {"other component's item forwarded as is", 0, 0x04002025, {}, true, false},
      {"controller item forwarded as is", 0, 0x01012023, {}, true, false},
      {"controller item in a forwarded range", 0, 0x01012035, {}, true, false},
      {"controller item that changes nothing", 0, 0x0101200A, {}, false, false},
      {"unknown item", 0, 0x12345678, {}, false, false},
      {"scope-0 item at scope 4 is ignored", 4, 0x01012011, {}, false, false},
      {"scope-4 item at scope 0 is ignored", 0, 0x03034001, {}, false, false},
      {"scope-4 item at scope 1 is ignored", 1, 0x03034001, {}, false, false},
      {"hash table items reload the hash cache", 0, 0x01012016, {}, false, true},
      {"gate re-read at the change's scope, then reload", 4, 0x03034001, {{4, 0x03034001}}, false, true},
      {"gate re-read at scope -2 for an all-scope change", -2, 0x03034001, {{-2, 0x03034001}}, false, true},
      {"list without reload", 4, 0x03034003, {{4, 0x03034003}}, false, false},
      {"discard hashes at the change's scope", -2, 0x0303E002, {{-2, 0x0303E002}}, false, true},
      {"discard hashes always at scope 4", -2, 0x0303E003, {{4, 0x0303E003}}, false, true},
      {"scope-4 bool re-read at scope 4 and forwarded", -2, 0x03070004, {{4, 0x03070004}}, true, false},
      {"bar list read at scope 4", 4, 0x0200500B, {{4, 0x0200500B}}, false, false},
      {"u32 re-read, not forwarded", 0, 0x0400A005, {{0, 0x0400A005}}, false, false},
      {"set A switch re-read and forwarded", 0, 0x01012055, {{0, 0x01012055}}, true, false},
      {"protection at scope -2 re-reads both switches",
       -2,
       0x01012011,
       {{0, 0x01012011}, {0, 0x01012055}},
       true,
       false},
      {"extension list forwarded as is", 0, 0x0101202A, {}, true, false},
      {"end of a forwarded range", 0, 0x0101204F, {}, true, false},
      {"end of a silent range", 0, 0x01012054, {}, false, false},
      {"second hash table", 0, 0x01012051, {}, false, true},
      {"extension list of another component: re-read, reload", -2, 0x0400904C, {{-2, 0x0400904C}}, false, true},
  };
  // One manager serves every row. The log, forwards and reloads are cleared for each row, so only
  // that row's effects are compared.
  MakeReadyManager();
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.title);
    host.Log().Clear();
    core.forwarded.clear();
    utilities.hashReloads.clear();
    // Every change returns VEXO_OK, whether it was routed or ignored.
    EXPECT_EQ(Change(c.scope, c.item), VEXO_OK);
    EXPECT_EQ(StoreReads(), c.reads);
    if (c.forwarded) {
      // The core gets the change's own scope and item. For example, 0x03070004 at -2 is forwarded
      // with -2 even though it was read at scope 4.
      EXPECT_THAT(core.Forwarded(), ElementsAre(std::make_pair(c.scope, c.item)));
    } else {
      EXPECT_THAT(core.Forwarded(), IsEmpty());
    }
    if (c.hashReload) {
      EXPECT_THAT(utilities.HashReloads(), ElementsAre(c.item));
    } else {
      EXPECT_THAT(utilities.HashReloads(), IsEmpty());
    }
  }
}

TEST_F(ConfigManagerTest, ChangesReachTheCoreOnlyWhileTheControllerExists) {
  MakeReadyManager();
  // With the controller absent, a forwarding item is dropped, not queued. After exists is set
  // back, only the second change arrives.
  core.exists = false;
  Change(0, 0x01012023);
  EXPECT_THAT(core.Forwarded(), IsEmpty());
  core.exists = true;
  Change(0, 0x01012023);
  EXPECT_THAT(core.Forwarded(), ElementsAre(std::make_pair(0, 0x01012023u)));
}

TEST_F(ConfigManagerTest, HostDeliveredChangeReachesTheManager) {
  MakeReadyManager();
  host.Config().SetBool(0, 0x0400902B, true);
  // DeliverChange returns how many listeners it reached: one for an item the manager registered,
  // none for an unregistered item.
  EXPECT_EQ(host.Config().DeliverChange(0, 0x0400902B), 1u);
  EXPECT_TRUE(CachedBool(0x0400902B));
  EXPECT_THAT(core.Forwarded(), ElementsAre(std::make_pair(0, 0x0400902Bu)));
  // Items the manager did not register are not delivered to it.
  EXPECT_EQ(host.Config().DeliverChange(0, 0x12345678), 0u);
}

// This switch is forwarded only when its value flips. false to false forwards nothing; false to
// true forwards once. A later unreadable read neither forwards nor clears the cached true.
TEST_F(ConfigManagerTest, IoaSwitchIsForwardedOnlyWhenItFlips) {
  host.Config().SetBool(0, 0x0101600A, false);
  MakeReadyManager();
  Change(0, 0x0101600A);
  EXPECT_THAT(core.Forwarded(), IsEmpty());
  host.Config().SetBool(0, 0x0101600A, true);
  Change(0, 0x0101600A);
  EXPECT_THAT(core.Forwarded(), ElementsAre(std::make_pair(0, 0x0101600Au)));
  EXPECT_TRUE(CachedBool(0x0101600A));
  // An unreadable item is no change.
  host.Config().SetUnreadable(0, 0x0101600A, VEXO_E_NOT_OWNED);
  Change(0, 0x0101600A);
  EXPECT_EQ(core.Forwarded().size(), 1u);
  EXPECT_TRUE(CachedBool(0x0101600A));
}

TEST_F(ConfigManagerTest, BarListIsSplitKeepingEmptyPiecesAndIgnoresEmptyText) {
  // The text is split on '|': "a||b|" gives a, "", b. The inner empty piece is kept and the
  // trailing empty piece is dropped.
  host.Config().SetText(4, 0x0200500B, u"a||b|");
  MakeReadyManager();
  EXPECT_THAT(CachedList(0x0200500B), ElementsAre(u"a", u"", u"b"));

  // Empty text leaves the previous list in place instead of clearing it.
  host.Config().SetText(4, 0x0200500B, u"");
  Change(4, 0x0200500B);
  EXPECT_THAT(CachedList(0x0200500B), ElementsAre(u"a", u"", u"b"));

  host.Config().SetText(4, 0x0200500B, u"|x");
  // A change at scope -2 still re-reads this item, giving "" and x from "|x".
  Change(-2, 0x0200500B);
  EXPECT_THAT(CachedList(0x0200500B), ElementsAre(u"", u"x"));
}

// Neither a failed read nor a success without a result replaces the cached text.
TEST_F(ConfigManagerTest, FailedReReadKeepsTheCachedValue) {
  host.Config().SetText(0, 0x03018015, u"kept");
  MakeReadyManager();
  host.Config().SetUnreadable(0, 0x03018015, VEXO_E_NOT_OWNED);
  Change(0, 0x03018015);
  std::u16string text;
  EXPECT_EQ(manager->GetCachedString(0x03018015, &text), VEXO_OK);
  EXPECT_EQ(text, u"kept");
  host.Config().SetNoResult(0, 0x03018015);
  Change(0, 0x03018015);
  EXPECT_EQ(manager->GetCachedString(0x03018015, &text), VEXO_OK);
  EXPECT_EQ(text, u"kept");
}

// Discard-filter records whose bytes 20 to 35 hold `md5Byte` repeated.
void SetDiscardFilters(Vexo::Host::ConfigService& store, uint32_t item, std::initializer_list<uint8_t> md5Bytes) {
  VexoInterfaceInPlace<CInfoDiscardFilterList> filters;
  for (uint8_t md5Byte : md5Bytes) {
    // Value-initialised, so every byte outside 20 to 35 is zero.
    CInfoDiscardFilterList::Record record{};
    std::fill(record.begin() + 20, record.begin() + 36, md5Byte);
    filters.Insert(record);
  }
  // The records are always stored at scope 4.
  store.SetValue(4, item, filters.AsInterface());
}

// Collects each hash's first byte. The test expects this to be the byte a record repeated, so each
// byte stands for one record.
std::set<uint8_t> FirstBytes(const Md5Set& hashes) {
  std::set<uint8_t> bytes;
  for (const TMD5& hash : hashes) bytes.insert(hash.GetBytes()[0]);
  return bytes;
}

// The excluded-hash sets follow the administrator's list: a hash removed from
// the item stops being excluded at the next change, without a restart. An
// unreadable item keeps the set.
TEST_F(ConfigManagerTest, DiscardFilterHashesAreReplacedByEachSuccessfulRead) {
  // The first list excludes 1 and 2. After the change to {2, 3}, the set is exactly {2, 3}: it is
  // replaced, not merged, so 1 is gone.
  SetDiscardFilters(host.Config(), 0x0303E002, {1, 2});
  SetDiscardFilters(host.Config(), 0x0303E003, {9});
  MakeReadyManager();
  Md5Set hashes;
  EXPECT_EQ(manager->CopyDiscardFilterHashes(0x0303E002, &hashes), VEXO_OK);
  EXPECT_EQ(FirstBytes(hashes), (std::set<uint8_t>{1, 2}));

  SetDiscardFilters(host.Config(), 0x0303E002, {2, 3});
  Change(4, 0x0303E002);
  EXPECT_EQ(manager->CopyDiscardFilterHashes(0x0303E002, &hashes), VEXO_OK);
  EXPECT_EQ(FirstBytes(hashes), (std::set<uint8_t>{2, 3}));

  host.Config().SetUnreadable(4, 0x0303E002, VEXO_E_NOT_OWNED);
  Change(4, 0x0303E002);
  EXPECT_EQ(manager->CopyDiscardFilterHashes(0x0303E002, &hashes), VEXO_OK);
  EXPECT_EQ(FirstBytes(hashes), (std::set<uint8_t>{2, 3}));

  // An empty list empties the set. An item that is not a discard-filter list is refused with
  // VEXO_E_NOT_CACHED.
  SetDiscardFilters(host.Config(), 0x0303E003, {});
  Change(4, 0x0303E003);
  EXPECT_EQ(manager->CopyDiscardFilterHashes(0x0303E003, &hashes), VEXO_OK);
  EXPECT_TRUE(hashes.empty());
  EXPECT_EQ(manager->CopyDiscardFilterHashes(0x03034002, &hashes), VEXO_E_NOT_CACHED);
}

// One row: the report switch, the permission item, whether the log object exists, and whether a
// report time must be stored.
struct ReportTimeCase {
  const char* title;
  bool reportSwitch;
  bool reportAllowed;
  bool logObject;
  bool stored;
};

// A time is stored only when all three conditions hold. The core is told of the change in every
// row, whether or not a time is stored.
TEST_F(ConfigManagerTest, ReportTimeIsStoredOnlyWhenAllowedAndTheLogObjectExists) {
  const ReportTimeCase cases[] = {
      {"switch on, allowed, log object", true, true, true, true},
      {"switch off", false, true, true, false},
      {"not allowed", true, false, true, false},
      {"no log object", true, true, false, false},
  };
  MakeReadyManager();
  for (const ReportTimeCase& c : cases) {
    SCOPED_TRACE(c.title);
    logObject.reportTimes.clear();
    utilities.timestampStores.clear();
    core.forwarded.clear();
    host.Config().SetBool(0, 0x0101203D, c.reportSwitch);
    host.Config().SetBool(0, 0x01012054, c.reportAllowed);
    logObject.exists = c.logObject;
    Change(0, 0x0101203D);
    if (c.stored) {
      // The stored time is the utilities' timestamp, and the timestamp was stored through the
      // manager's own store.
      EXPECT_THAT(logObject.reportTimes, ElementsAre(utilities.timestamp));
      EXPECT_THAT(utilities.timestampStores, ElementsAre(manager->Store()));
    } else {
      EXPECT_THAT(logObject.reportTimes, IsEmpty());
    }
    EXPECT_THAT(core.Forwarded(), ElementsAre(std::make_pair(0, 0x0101203Du)));
  }
}

// This item is re-read from the initialisation object on its change. It makes no host store read
// and is not forwarded.
TEST_F(ConfigManagerTest, InitialisationObjectBoolIsReadOnItsChange) {
  auto initObject = Vexo::Host::ConfigService::Create(nullptr);
  initObject->SetBool(0, 0x01012022, false);
  core.initConfiguration = VexoPtr<IConfigurable>(static_cast<IConfigTransport*>(initObject.get()));
  MakeReadyManager();
  EXPECT_FALSE(CachedBool(0x01012022));
  initObject->SetBool(0, 0x01012022, true);
  Change(0, 0x01012022);
  EXPECT_TRUE(CachedBool(0x01012022));
  EXPECT_THAT(StoreReads(), IsEmpty());  // not the host's store
  EXPECT_THAT(core.Forwarded(), IsEmpty());
}

// OnServiceInitEnd reads the log flag, then 0x0401701E, then 0x0101600A, and runs the behaviour
// object's derivation once.
TEST_F(ConfigManagerTest, ServiceInitEndReadsTheLogFlagAndDerivesDataControl) {
  host.Config().SetUInt(0, 0x0400972C, 2);
  host.Config().SetBool(0, 0x0101600A, true);
  MakeReadyManager();
  manager->OnServiceInitEnd();
  uint32_t flag = 0;
  EXPECT_EQ(manager->GetCachedUInt(0x0400972C, &flag), VEXO_OK);
  EXPECT_EQ(flag, 2u);
  EXPECT_EQ(behaviourObject.derivations, 1);
  EXPECT_THAT(StoreReads(), ElementsAre(Read{0, 0x0400972C}, Read{0, 0x0401701E}, Read{0, 0x0101600A}));

  // An unreadable log flag reads as 0 at service start.
  host.Config().SetUnreadable(0, 0x0400972C, VEXO_E_NOT_OWNED);
  manager->OnServiceInitEnd();
  EXPECT_EQ(manager->GetCachedUInt(0x0400972C, &flag), VEXO_OK);
  EXPECT_EQ(flag, 0u);
}

// A second Finalize does nothing. The single Unsubscribe names the same listener pointer that
// subscribed.
TEST_F(ConfigManagerTest, FinalizeUnsubscribesOnce) {
  MakeReadyManager();
  IItemConfigConcerned* listener = manager.get();
  manager->Finalize();
  EXPECT_FALSE(manager->IsReady());
  manager->Finalize();
  const auto calls = host.Log().CallsOf("IConfigSubscription::Unsubscribe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].object, listener);
  EXPECT_EQ(host.Config().ListenerCount(), 0u);
  // The host holds no reference any more: the owner's is the last.
  EXPECT_EQ(manager->RefCountForTesting(), 1u);
  host.Log().Clear();
  // After Finalize, a change makes no store read.
  Change(0, 0x0400902B);
  EXPECT_THAT(StoreReads(), IsEmpty());
}

// The readers below the manager reach it through the view published with
// it; unpublishing the manager withdraws the view, so no reader keeps the
// freed object.
TEST_F(ConfigManagerTest, PublishingTheManagerPublishesItsView) {
  // Before any manager exists, no view is published.
  EXPECT_EQ(Vexo::ConfigManagerView(), nullptr);
  MakeManager();
  EXPECT_EQ(Vexo::ConfigManagerView(), static_cast<IConfigManagerView*>(manager.get()));
  DropManager();
  EXPECT_EQ(Vexo::ConfigManagerView(), nullptr);
}

// Each interface can be queried from the other, and both lead to one object. The count of 3 is the
// owner's reference plus one for each query.
TEST_F(ConfigManagerTest, AnswersBothInterfacesOfOneObject) {
  MakeManager();
  VexoPtr<IVexoServiceEvents> events;
  EXPECT_EQ(events.QueryFrom(static_cast<IItemConfigConcerned*>(manager.get())), VEXO_OK);
  VexoPtr<IItemConfigConcerned> concerned;
  EXPECT_EQ(concerned.QueryFrom(events.get()), VEXO_OK);
  EXPECT_EQ(concerned.get(), static_cast<IItemConfigConcerned*>(manager.get()));
  EXPECT_EQ(manager->RefCountForTesting(), 3u);
  EXPECT_EQ(concerned->GetObjectId(), 0x01012000u);
  // A null registration target is refused with VEXO_E_INVALIDARG.
  EXPECT_EQ(manager->RegisterItems(nullptr), VEXO_E_INVALIDARG);
}

// Item changes rewrite cache fields on host threads while controller threads
// read them: every read sees one whole value, old or new.
TEST_F(ConfigManagerTest, CacheIsReadWholeWhileChangesRewriteIt) {
  // The two texts differ in length and content, so a read that mixes them equals neither and is
  // counted as torn.
  const std::u16string first(200, u'a');
  const std::u16string second(300, u'b');
  host.Config().SetText(0, 0x04009015, first);
  auto initObject = Vexo::Host::ConfigService::Create(nullptr);
  initObject->SetBool(0, 0x01012022, true);
  core.initConfiguration = VexoPtr<IConfigurable>(static_cast<IConfigTransport*>(initObject.get()));
  MakeReadyManager();

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int index = 0; index < 3; ++index) {
    // Three reader threads loop until stop is set. Only the text is compared; the bool read runs
    // alongside the bool's rewrites.
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::u16string text;
        bool flag = false;
        manager->GetCachedString(0x04009015, &text);
        manager->GetCachedBool(0x01012022, &flag);
        if (text != first && text != second) torn.fetch_add(1);
      }
    });
  }
  // Even rounds write the second text and true; odd rounds write the first text and false. Each
  // write is followed by its change, so the cache is rewritten 600 times.
  for (int round = 0; round < 300; ++round) {
    host.Config().SetText(0, 0x04009015, round % 2 == 0 ? second : first);
    Change(0, 0x04009015);
    initObject->SetBool(0, 0x01012022, round % 2 == 0);
    Change(0, 0x01012022);
  }
  stop.store(true);
  // Threads are joined before torn is checked, so every read has been counted.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
