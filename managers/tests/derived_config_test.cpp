// Derived configuration readers against the host stand-in: rule names, the
// discard-filter hashes, the analysis-profile decision, the log flag bit, the
// data-control extension lists and the configured process names.
#include "managers/derived_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "framework/basic_serializable.h"
#include "framework/info_discard_filter_list.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "host/notification_object.h"
#include "manager_test_support.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Vexo::Host::ConfigService;

// Item number under which the rule list is stored at scope 0. The same number is passed to the
// reader and used for the cache lookup.
constexpr uint32_t kRuleItem = 0x0402A010;

// A rule map; without a name when `name` is null.
void AddRuleMap(CVexoSerializableList& list, const char16_t* name) {
  VexoInterfaceInPlace<CVexoSerializableMap> map;
  // A null name still adds a map, keyed "Other", so the element is a map without the "DLPRuleName"
  // key. The reader has to skip such maps.
  if (name != nullptr) {
    VexoInterfaceInPlace<CBasicSerializable> key(u"DLPRuleName");
    VexoInterfaceInPlace<CBasicSerializable> value(name);
    map.SetValue(key.AsInterface(), value.AsInterface());
  } else {
    VexoInterfaceInPlace<CBasicSerializable> key(u"Other");
    VexoInterfaceInPlace<CBasicSerializable> value(u"x");
    map.SetValue(key.AsInterface(), value.AsInterface());
  }
  // The add comes after the branch, so each call appends exactly one element.
  list.Add(map.AsInterface());
}

// Adds a configuration object, made on first use, that the fake core hands out from
// GetInitConfigurationObject. The readers of the data-control items and the process names use it.
class DerivedConfigTest : public ManagerTest::ManagerFixture {
 protected:
  // A configuration object handed to the controller's initialisation.
  ConfigService& InitObject() {
    // Made once per test, on first use. Later calls return the same object, so values set earlier
    // stay visible to the readers.
    if (m_initObject == nullptr) {
      m_initObject = ConfigService::Create(nullptr);
      // The fake core returns this pointer from GetInitConfigurationObject. The object is
      // converted through IConfigTransport to the IConfigurable the field holds.
      core.initConfiguration = VexoPtr<IConfigurable>(static_cast<IConfigTransport*>(m_initObject.get()));
    }
    return *m_initObject;
  }

 private:
  // Null until InitObject is first called. After that, the fake core's field shares the reference.
  VexoPtr<ConfigService> m_initObject;
};

TEST_F(DerivedConfigTest, RuleNamesSkipElementsWithoutAName) {
  // The list gets four elements: a named map, a nameless map, a plain number and a second named
  // map. Only the two named maps yield names.
  VexoInterfaceInPlace<CVexoSerializableList> rules;
  AddRuleMap(rules, u"first");
  AddRuleMap(rules, nullptr);
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> notAMap(5u);
  rules.Add(notAMap.AsInterface());
  AddRuleMap(rules, u"third");
  host.Config().SetValue(0, kRuleItem, rules.AsInterface());
  MakeReadyManager();

  // The stale entry shows that the reader replaces the output rather than appending to it.
  std::vector<std::u16string> names{u"old"};
  EXPECT_EQ(ReadDlpRuleNames(manager.get(), kRuleItem, &names), VEXO_OK);
  EXPECT_THAT(names, ElementsAre(u"first", u"third"));
  std::vector<std::u16string> cached;
  // The reader also leaves the names in the manager's string-list cache, under the same item.
  EXPECT_EQ(manager->GetCachedStringList(kRuleItem, &cached), VEXO_OK);
  EXPECT_THAT(cached, ElementsAre(u"first", u"third"));

  // The last element read decides the code: a nameless last map fails it,
  // the names read before it stay.
  AddRuleMap(rules, nullptr);
  // The list is stored again, now ending in a nameless map. The call fails, yet the output keeps
  // "first" and "third", so the code comes from the last element alone.
  host.Config().SetValue(0, kRuleItem, rules.AsInterface());
  EXPECT_EQ(ReadDlpRuleNames(manager.get(), kRuleItem, &names), VEXO_E_FAIL);
  EXPECT_THAT(names, ElementsAre(u"first", u"third"));

  // An unreadable item passes its error code straight through, and the output keeps its earlier
  // content.
  host.Config().SetUnreadable(0, kRuleItem, VEXO_E_NOT_OWNED);
  names = {u"old"};
  EXPECT_EQ(ReadDlpRuleNames(manager.get(), kRuleItem, &names), VEXO_E_NOT_OWNED);
  EXPECT_THAT(names, ElementsAre(u"old"));
  // Without a manager the reader answers not-ready.
  EXPECT_EQ(ReadDlpRuleNames(nullptr, kRuleItem, &names), VEXO_E_NOT_READY);
}

TEST_F(DerivedConfigTest, DiscardFilterHashesAreTakenFromBytes20To35) {
  VexoInterfaceInPlace<CInfoDiscardFilterList> filters;
  // Only bytes 20 to 35 of the record are set, 16 bytes in all, each 0xAB.
  CInfoDiscardFilterList::Record first{};
  std::fill(first.begin() + 20, first.begin() + 36, uint8_t{0xAB});
  // The second record differs from the first only outside bytes 20 to 35. Both give the same hash,
  // so the set gains a single entry.
  CInfoDiscardFilterList::Record second = first;
  second[0] = 1;  // other bytes differ: the same hash
  second[39] = 2;
  filters.Insert(first);
  filters.Insert(second);
  // The filters are stored at scope 4. The later read at scope 0 finds nothing.
  host.Config().SetValue(4, 0x0303E002, filters.AsInterface());
  MakeReadyManager();

  Md5Set hashes;
  // A hash with first byte 1 and zeros after it. The test then takes the set's last element as the
  // hash that was read.
  const uint8_t kept[16] = {1};
  hashes.insert(TMD5(std::span<const uint8_t, 16>(kept, 16)));  // not emptied first
  bool delivered = false;
  EXPECT_EQ(ReadDiscardFilterHashes(manager.get(), 4, 0x0303E002, &hashes, &delivered), VEXO_OK);
  EXPECT_TRUE(delivered);
  // Two entries: the kept hash plus one hash shared by both records.
  ASSERT_EQ(hashes.size(), 2u);
  const TMD5& read = *std::prev(hashes.end());
  EXPECT_EQ(read.GetByteCount(), 16u);
  EXPECT_TRUE(std::all_of(read.Bytes().begin(), read.Bytes().end(), [](uint8_t b) { return b == 0xAB; }));

  // A scope without a stored value reports an unknown item and sets the delivered flag back to
  // false.
  EXPECT_EQ(ReadDiscardFilterHashes(manager.get(), 0, 0x0303E002, &hashes, &delivered), VEXO_E_UNKNOWN_ITEM);
  EXPECT_FALSE(delivered);
}

struct ProfileCase {
  const char* title;
  // The mode item, set as a number or made unreadable.
  std::optional<uint32_t> mode;  // item 0x0400905B; nullopt: unreadable
  uint32_t profileAnalysis;      // item 0x0400A005
  bool protectionOff;            // item 0x0400902B
  // Passed as UseNotificationAnalysisProfile's second argument.
  bool flag;
  bool expected;
  // Whether the notification's fixed value is read, counted in the host log.
  bool readsNotification;
};

TEST_F(DerivedConfigTest, AnalysisProfileDecision) {
  // Each row gives the mode, the profile item, the protection-off item, the flag, the expected
  // answer and whether the notification is read. Only the 1704 rows read the notification. For
  // example, mode 5 with protection off false and flag false answers true without reading it. A
  // set flag makes every row answer false.
  const ProfileCase cases[] = {
      {"mode 3901 decides true", 3901, 0, true, false, true, false},
      {"mode 3901 with the flag answers false", 3901, 0, false, true, false, false},
      {"another mode decides false: protection off item decides", 5, 1, false, false, true, false},
      {"another mode, protection off set", 5, 1, true, false, false, false},
      {"mode 1704 falls to the profile item: 0", 1704, 0, false, false, true, true},
      {"mode 1704, profile item 1", 1704, 1, true, false, true, true},
      {"mode 1704, profile item 1, flag", 1704, 1, false, true, false, true},
      {"unreadable mode is the cache's 0: decides false", std::nullopt, 1, false, false, true, false},
  };
  // The notification shares the host log, so its reads are counted by host.Log() below.
  auto notification = Vexo::Host::NotificationObject::Make(0x00200014, host.SharedLog());
  notification->SetNumber(u"NOTIFICATION_ANALYSIS_PROFILE", 4);
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.mode.has_value()) {
      host.Config().SetUInt(0, 0x0400905B, *c.mode);
    } else {
      host.Config().SetUnreadable(0, 0x0400905B, VEXO_E_NOT_OWNED);
    }
    host.Config().SetUInt(0, 0x0400A005, c.profileAnalysis);
    host.Config().SetBool(0, 0x0400902B, c.protectionOff);
    // Each row gets a fresh ready manager, so the cache holds this row's values and the log starts
    // empty.
    MakeReadyManager();
    EXPECT_EQ(UseNotificationAnalysisProfile(notification.get(), c.flag), c.expected);
    EXPECT_EQ(host.Log().Count("HostNotification::ReadFixedValue"), c.readsNotification ? 1u : 0u);
    EXPECT_THAT(StoreReads(), IsEmpty());  // every item here is served by the cache
  }
  // Once the manager is dropped, the decision is false. It is also false for a null notification.
  DropManager();
  EXPECT_FALSE(UseNotificationAnalysisProfile(notification.get(), false));
  EXPECT_FALSE(UseNotificationAnalysisProfile(nullptr, false));
}

TEST_F(DerivedConfigTest, Item0400905BComparedWith7351) {
  // Before any manager exists, both checks answer false.
  EXPECT_FALSE(IsItem0400905BValue7351());
  host.Config().SetUInt(0, 0x0400905B, 7351);
  host.Config().SetBool(0, 0x04009079, true);
  MakeReadyManager();
  EXPECT_TRUE(IsItem0400905BValue7351());
  EXPECT_TRUE(IsItem04009079Enabled());
  // An item that was never set reads as off.
  EXPECT_FALSE(IsItem0101600AEnabled());
  host.Config().SetUInt(0, 0x0400905B, 7350);
  // Changing the store is not enough. OnItemChanged makes the manager take up 7350, so the check
  // turns false.
  manager->OnItemChanged(0, 0x0400905B, nullptr);
  EXPECT_FALSE(IsItem0400905BValue7351());
}

TEST_F(DerivedConfigTest, LogFlagBitFollowsItem0400972C) {
  struct Case {
    const char* title;
    std::optional<uint32_t> value;  // nullopt: unreadable
    uint32_t before;
    uint32_t after;
  };
  // Only bit 0x20 moves. The values 0 and unreadable clear it, 1 and 2 set it, and 5 leaves it as
  // it was. Other bits such as 0x01 are kept, so 0x21 with 0 gives 0x01.
  const Case cases[] = {
      // clang-format off
      {"0 clears", 0, 0x21, 0x01},
      {"1 sets", 1, 0x01, 0x21},
      {"2 sets", 2, 0x00, 0x20},
      {"5 leaves set", 5, 0x21, 0x21},
      {"5 leaves clear", 5, 0x01, 0x01},
      {"unreadable clears", std::nullopt, 0x20, 0x00},
      // clang-format on
  };
  // A single manager serves all rows. The rows change the store without OnItemChanged, and each
  // call still sees the new value.
  MakeReadyManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.value.has_value()) {
      host.Config().SetUInt(0, 0x0400972C, *c.value);
    } else {
      host.Config().SetUnreadable(0, 0x0400972C, VEXO_E_NOT_OWNED);
    }
    uint32_t word = c.before;
    ApplyItem0400972CFlag(word);
    EXPECT_EQ(word, c.after);
  }
  // With no manager the bit is cleared, as for an unreadable item: 0x21 becomes 0x01.
  DropManager();
  uint32_t word = 0x21;
  ApplyItem0400972CFlag(word);
  EXPECT_EQ(word, 0x01u);
}

TEST_F(DerivedConfigTest, DataControlListsArePublishedOncePerDecision) {
  MakeReadyManager();
  // These switches and lists are set on the initialisation object, not on the host store.
  ConfigService& init = InitObject();
  init.SetBool(0, 0x01012023, true);
  init.SetBool(0, 0x01012042, false);
  init.SetBool(0, 0x01012043, true);
  init.SetBool(0, 0x01012045, false);
  init.SetBool(0, 0x01012046, false);
  // ".doc" keeps its dot, both in the filter call and in the published text.
  init.SetTextList(0, 0x01012026, {u".doc", u"pdf"});
  init.SetTextList(0, 0x0101202A, {u"xls"});
  init.SetTextList(0, 0x01012041, {u"png"});

  // Expected calls: the filter variable is cleared with type 4, then one set call per list. Lists
  // 1 and 2 are filled here and list 3 is empty. The lists are published under 0x02002009 as
  // "|.doc|pdf|xls|", and 1 is stored at 0x02002008.
  ApplyDataControlSettings(true, true);
  EXPECT_THAT(utilities.filterCalls, ElementsAre(u"clear IC_EXTENSIONS 4", u"set IC_EXTENSIONS .doc pdf",
                                                 u"set IC_EXTENSIONS xls", u"set IC_EXTENSIONS"));
  EXPECT_THAT(behaviourObject.published, ElementsAre(std::make_pair(0x02002009u, std::u16string(u"|.doc|pdf|xls|"))));
  EXPECT_EQ(host.Config().Stored<uint32_t>(0, 0x02002008), 1u);

  // The same decision again: nothing is applied.
  ApplyDataControlSettings(true, false);
  // Still only the four filter calls of the first application.
  EXPECT_EQ(utilities.filterCalls.size(), 4u);
  EXPECT_EQ(behaviourObject.published.size(), 1u);

  // The second group alone: list 1 and list 3.
  init.SetBool(0, 0x01012043, false);
  // Changing the switches changes the decision, so the lists are applied again.
  init.SetBool(0, 0x01012046, true);
  ApplyDataControlSettings(true, false);
  // The new decision gives a second publication and four more filter calls. These are the clear at
  // index 4, then list 1, list 2 and list 3 at indexes 5 to 7.
  ASSERT_EQ(behaviourObject.published.size(), 2u);
  EXPECT_EQ(behaviourObject.published[1].second, u"|.doc|pdf|png|");
  EXPECT_EQ(utilities.filterCalls[6], u"set IC_EXTENSIONS");  // list 2 empty
  // Data control stays on here, so no queue is flushed.
  EXPECT_THAT(core.flushedQueues, IsEmpty());
}

TEST_F(DerivedConfigTest, DataControlOffPublishesEmptyListsAndFlushesTheQueues) {
  // The IOA switch item is off in the host store.
  host.Config().SetBool(0, 0x01016002, false);
  MakeReadyManager();
  InitObject().SetBool(0, 0x01012023, true);
  // With the first argument false, all three lists go out empty and an empty text is published. 0
  // is stored at 0x02002008, and both asynchronous queues are flushed in turn.
  ApplyDataControlSettings(false, false);
  EXPECT_THAT(utilities.filterCalls,
              ElementsAre(u"clear IC_EXTENSIONS 4", u"set IC_EXTENSIONS", u"set IC_EXTENSIONS", u"set IC_EXTENSIONS"));
  EXPECT_THAT(behaviourObject.published, ElementsAre(std::make_pair(0x02002009u, std::u16string())));
  EXPECT_EQ(host.Config().Stored<uint32_t>(0, 0x02002008), 0u);
  EXPECT_THAT(core.flushedQueues, ElementsAre(u"AsyncICQUncached", u"AsyncICQCached"));

  // Switched on but item 0x01012023 unreadable: off as well; the IOA switch
  // keeps the data-control switch item on.
  host.Config().SetBool(0, 0x01016002, true);
  // OnItemChanged makes the manager take up the switch, now on.
  manager->OnItemChanged(0, 0x01016002, nullptr);
  InitObject().SetUnreadable(0, 0x01012023, VEXO_E_NOT_OWNED);
  // The unreadable item counts as off, so both queues are flushed again, four flushes in all.
  // 0x02002008 still reads 1 because the IOA switch is on.
  ApplyDataControlSettings(true, true);
  EXPECT_EQ(host.Config().Stored<uint32_t>(0, 0x02002008), 1u);
  EXPECT_EQ(core.flushedQueues.size(), 4u);
}

TEST_F(DerivedConfigTest, PublishedTextFramesEveryExtension) {
  MakeReadyManager();
  // Every extension is framed by bars, so {a}, {b}, {c} gives "|a|b|c|". Publishing also stores 1
  // at 0x02002008.
  PublishDataControlLists({u"a"}, {u"b"}, {u"c"});
  ASSERT_EQ(behaviourObject.published.size(), 1u);
  EXPECT_EQ(behaviourObject.published[0].second, u"|a|b|c|");
  EXPECT_EQ(host.Config().Stored<uint32_t>(0, 0x02002008), 1u);
}

TEST_F(DerivedConfigTest, ProcessNameListAppendsTheBuiltInNames) {
  ConfigService& init = InitObject();
  // An empty configured list still yields the built-in names alone, 14 of them, with
  // "cb_console_runner.exe" first and "cargo.exe" last.
  init.SetTextList(0, 0x01012010, {});
  ProcessNameList names;
  // With true the list is reloaded from the initialisation object. On success the call returns its
  // output argument.
  ASSERT_EQ(GetConfiguredProcessNameList(&names, true), &names);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->size(), 14u);
  EXPECT_EQ(names->front(), u"cb_console_runner.exe");
  EXPECT_EQ(names->back(), u"cargo.exe");

  // Configured names come first: one configured name plus the 14 built-in names gives 15.
  init.SetTextList(0, 0x01012010, {u"build.exe"});
  ProcessNameList reloaded;
  GetConfiguredProcessNameList(&reloaded, true);
  ASSERT_EQ(reloaded->size(), 15u);
  EXPECT_EQ(reloaded->front(), u"build.exe");
  EXPECT_EQ(names->size(), 14u);  // a reader keeps the list it took

  // A failed read, or no configuration object, keeps the published list.
  init.SetUnreadable(0, 0x01012010, VEXO_E_NOT_OWNED);
  ProcessNameList current;
  GetConfiguredProcessNameList(&current, true);
  // The failed reload hands out the list published before, equal to the one held in reloaded.
  EXPECT_EQ(current, reloaded);
  core.initConfiguration = nullptr;
  GetConfiguredProcessNameList(&current, true);
  EXPECT_EQ(current, reloaded);
  // A null output gets a null return.
  EXPECT_EQ(GetConfiguredProcessNameList(nullptr, false), nullptr);
}

// Readers copy the published list while another thread reloads it: each
// copy is a whole list, the old one or the new one.
TEST_F(DerivedConfigTest, ProcessNameListReadersSeeWholeListsDuringReloads) {
  ConfigService& init = InitObject();
  init.SetTextList(0, 0x01012010, {u"one.exe"});
  ProcessNameList first;
  // This publishes 1 + 14 names. The readers below must see either this 15-name list or the
  // 16-name list that the reloads make.
  GetConfiguredProcessNameList(&first, true);
  ASSERT_EQ(first->size(), 15u);
  init.SetTextList(0, 0x01012010, {u"two.exe", u"three.exe"});
  // Set by any reader that gets a null list or a size other than 15 or 16.
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 3; ++reader) {
    readers.emplace_back([&torn] {
      for (int round = 0; round < 200; ++round) {
        ProcessNameList names;
        // With false, the call copies the published list without reloading it.
        GetConfiguredProcessNameList(&names, false);
        if (names == nullptr || (names->size() != 15u && names->size() != 16u)) torn.store(true);
      }
    });
  }
  // The main thread reloads 50 times while the three readers take 200 copies each.
  for (int round = 0; round < 50; ++round) {
    ProcessNameList reloaded;
    GetConfiguredProcessNameList(&reloaded, true);
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(torn.load());
  ProcessNameList last;
  GetConfiguredProcessNameList(&last, false);
  // Two configured names plus the 14 built-in names.
  ASSERT_EQ(last->size(), 16u);
  EXPECT_EQ(last->front(), u"two.exe");
  EXPECT_EQ(first->front(), u"one.exe");  // the first reader's list lives on
}

TEST_F(DerivedConfigTest, ProcessNameListIsReloadedOnItsChange) {
  InitObject().SetTextList(0, 0x01012010, {u"one.exe"});
  MakeReadyManager();
  ProcessNameList names;
  // Reading without a reload already finds "one.exe" after the ready manager's refresh.
  GetConfiguredProcessNameList(&names, false);
  EXPECT_EQ(names->front(), u"one.exe");
  InitObject().SetTextList(0, 0x01012010, {u"two.exe"});
  // The change notice for this item makes the manager reload the list.
  manager->OnItemChanged(0, 0x01012010, nullptr);
  GetConfiguredProcessNameList(&names, false);
  EXPECT_EQ(names->front(), u"two.exe");
  // The item is not forwarded to the core's configuration-change hook.
  EXPECT_THAT(core.Forwarded(), IsEmpty());
}

}  // namespace
