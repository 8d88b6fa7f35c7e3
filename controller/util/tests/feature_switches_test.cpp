// Switches read from configuration: defaults of unreadable items, the order
// and short cut of the reads, the manager's cache before its store, and the
// store handed to the controller's initialisation.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/util/config/analysis_enabled.h"
#include "controller/util/config/customer_id.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/tests/config_manager_scope.h"
#include "host/config_service.h"
#include "managers/config_access.h"

namespace {

using namespace Vexo::Controller;
using UtilTest::ConfigManagerScope;
using UtilTest::ItemStore;

// The code a store answers for an item it holds no value for; the customer-id test below expects
// it passed straight through when the item is unset.
constexpr uint32_t kUnknownItem = 0x80000406;

// Each case builds its own store, so the values, failures and query counts of one case never reach
// the next.
VexoPtr<ItemStore> NewStore() { return VexoPtr<ItemStore>::Adopt(new ItemStore()); }

// The analysis switch is read first: when its read fails, the answer is already true and neither
// the protection nor the data-control item is queried.
TEST(MonitoringSwitchTest, UnreadableAnalysisSwitchCountsAsOnWithoutFurtherReads) {
  auto store = NewStore();
  store->Fail(kItemAnalysisEnabled, 0x80000000);
  store->Set(kItemProtectionEnabled, false);
  EXPECT_TRUE(IsAnyMonitoringSwitchOn(store.get()));
  EXPECT_EQ(store->QueryCount(kItemProtectionEnabled), 0);
  EXPECT_EQ(store->QueryCount(kItemDataControlEnabled), 0);

  // With no store at all, the answer is true as well.
  EXPECT_TRUE(IsAnyMonitoringSwitchOn(nullptr));
}

// When unreadable, the protection and data-control switches count as off, not on. For example,
// {false, true, nullopt} gives true because protection alone is on, while {false, nullopt,
// nullopt} gives false.
TEST(MonitoringSwitchTest, OtherSwitchesCountAsOffWhenUnreadable) {
  struct Case {
    std::optional<bool> analysis;
    std::optional<bool> protection;
    std::optional<bool> dataControl;
    bool expected;
  };
  const Case cases[] = {
      // clang-format off
      {false, std::nullopt, std::nullopt, false},
      {false, false, false, false},
      {false, true, std::nullopt, true},
      {false, std::nullopt, true, true},
      {true, false, false, true},
      // clang-format on
  };
  for (const Case& c : cases) {
    auto store = NewStore();
    // A nullopt entry is never Set, so the store answers that item as unknown, which makes it
    // unreadable.
    const std::pair<uint32_t, std::optional<bool>> items[] = {{kItemAnalysisEnabled, c.analysis},
                                                              {kItemProtectionEnabled, c.protection},
                                                              {kItemDataControlEnabled, c.dataControl}};
    for (const auto& [item, value] : items) {
      if (value) {
        store->Set(item, *value);
      }
    }
    EXPECT_EQ(IsAnyMonitoringSwitchOn(store.get()), c.expected)
        << testing::PrintToString(c.analysis) << testing::PrintToString(c.protection)
        << testing::PrintToString(c.dataControl);
  }
}

// Every way the host's store can answer an item: the switches answer what
// the item's query (GetConfigBool with the switch's default) would give.
TEST(MonitoringSwitchTest, EveryStoreAnswerReadsAsItsQuery) {
  // Each way the host's ConfigService can answer one item: a bool, a value of another type, a
  // result carrying a failing or positive status, a failed call, no result, or a forgotten item.
  enum class Answer { True, False, OtherType, FailedResult, PositiveResult, CallFails, NoResult, Unknown };
  struct Case {
    const char* title;
    Answer answer;
    bool analysisGate;  // the answer with the analysis item so and the other two off
    bool otherGate;     // the answer with the protection item so, analysis off
  };
  const Case cases[] = {
      {"true", Answer::True, true, true},
      {"false", Answer::False, false, false},
      {"u32 1", Answer::OtherType, false, false},
      {"result 0x80000406", Answer::FailedResult, true, false},
      {"result 1", Answer::PositiveResult, false, false},
      {"call fails", Answer::CallFails, true, false},
      {"no result", Answer::NoResult, false, false},
      {"unknown item", Answer::Unknown, true, false},
  };
  // Puts the chosen answer into the store for `item` at scope 0.
  auto prepare = [](Vexo::Host::ConfigService& store, uint32_t item, Answer answer) {
    switch (answer) {
      case Answer::True:
        store.SetBool(0, item, true);
        break;
      case Answer::False:
        store.SetBool(0, item, false);
        break;
      case Answer::OtherType:
        store.SetUInt(0, item, 1);
        break;
      case Answer::FailedResult:
        store.SetResultStatus(0, item, kUnknownItem);
        break;
      case Answer::PositiveResult:
        store.SetResultStatus(0, item, 1);
        break;
      case Answer::CallFails:
        store.SetUnreadable(0, item, 0x80000000);
        break;
      case Answer::NoResult:
        store.SetNoResult(0, item);
        break;
      case Answer::Unknown:
        store.Forget(0, item);
        break;
    }
  };
  // The item's value as its query reads it, `unreadable` on a failure.
  auto queried = [](IConfigurable* store, uint32_t item, bool unreadable) {
    bool value = false;
    // GetConfigBool failing gives the switch's default. So "call fails" reads as true for analysis
    // (default on) but as false for protection (default off).
    return Vexo::Failed(GetConfigBool(store, 0, item, &value)) ? unreadable : value;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto store = Vexo::Host::ConfigService::Create(nullptr);
    // The switches and GetConfigBool take an IConfigurable, reached here through the service's
    // IConfigTransport base.
    IConfigurable* configurable = static_cast<IConfigTransport*>(store.get());
    prepare(*store, kItemAnalysisEnabled, c.answer);
    // With the other two switches off, the result depends on the analysis answer alone.
    store->SetBool(0, kItemProtectionEnabled, false);
    store->SetBool(0, kItemDataControlEnabled, false);
    EXPECT_EQ(IsAnyMonitoringSwitchOn(configurable), c.analysisGate);
    // The same call must agree with a direct GetConfigBool query that defaults to true.
    EXPECT_EQ(IsAnyMonitoringSwitchOn(configurable), queried(configurable, kItemAnalysisEnabled, true));

    // Analysis is turned off, so the protection item now decides, and its default is false.
    store->SetBool(0, kItemAnalysisEnabled, false);
    prepare(*store, kItemProtectionEnabled, c.answer);
    EXPECT_EQ(IsAnyMonitoringSwitchOn(configurable), c.otherGate);
    EXPECT_EQ(IsAnyMonitoringSwitchOn(configurable), queried(configurable, kItemProtectionEnabled, false));

    // The mode switch (default true) reads the same way.
    prepare(*store, kItemModeSwitch, c.answer);
    // Mode 2 is readable, so IsSwitchModeTwo turns only on how the mode switch item reads.
    store->SetUInt(0, kItemMode, 2);
    EXPECT_EQ(IsSwitchModeTwo(configurable), queried(configurable, kItemModeSwitch, true));
  }
}

// The mode switch gates both tests: when it is off, both are false. When it is on or unreadable,
// an unreadable mode counts as mode zero, so {nullopt, nullopt} gives zero. Mode 5 gives neither.
TEST(SwitchModeTest, ModeTestsFollowTheModeSwitchAndTheMode) {
  struct Case {
    std::optional<bool> modeSwitch;
    std::optional<uint32_t> mode;
    bool zero;
    bool two;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, false},  // both unreadable
      {true, std::nullopt, true, false},
      {true, 0, true, false},
      {true, 2, false, true},
      {true, 5, false, false},
      {false, std::nullopt, false, false},
      {false, 0, false, false},
      {false, 2, false, false},
  };
  for (const Case& c : cases) {
    auto store = NewStore();
    if (c.modeSwitch) {
      store->Set(kItemModeSwitch, *c.modeSwitch);
    }
    if (c.mode) {
      store->Set(kItemMode, *c.mode);
    }
    EXPECT_EQ(IsSwitchModeZero(store.get()), c.zero)
        << testing::PrintToString(c.modeSwitch) << " " << testing::PrintToString(c.mode);
    EXPECT_EQ(IsSwitchModeTwo(store.get()), c.two)
        << testing::PrintToString(c.modeSwitch) << " " << testing::PrintToString(c.mode);
  }
}

// A switch and list of the manager's cache and a pair it does not keep.
constexpr uint32_t kCachedSwitch = 0x03034001;
constexpr uint32_t kCachedList = 0x03034002;
constexpr uint32_t kOtherSwitch = 0x0301F001;
constexpr uint32_t kOtherList = 0x0301F002;

// Without a manager there is nothing to read: the call answers false and the caller's list keeps
// its old contents.
TEST(EnabledListTest, NothingWithoutAReadyManager) {
  ConfigManagerScope noManager(nullptr);
  std::vector<std::u16string> list = {u"kept"};
  EXPECT_FALSE(ReadEnabledList(kOtherSwitch, kOtherList, &list));
  EXPECT_EQ(list, std::vector<std::u16string>{u"kept"});
}

// Cached items are answered from the manager's snapshot, which is taken when the scope is built,
// before the store is changed below.
TEST(EnabledListTest, CachedItemsComeFromTheManagersCache) {
  auto store = NewStore();
  store->Set(kCachedSwitch, true);
  store->SetTextList(kCachedList, {u"C:\\Tools", u"D:\\Build"});
  ConfigManagerScope scope(store.get());
  // Changes after the manager's refresh are not seen through its cache.
  store->Set(kCachedSwitch, false);
  store->SetTextList(kCachedList, {u"changed"});

  std::vector<std::u16string> list;
  EXPECT_TRUE(ReadEnabledList(kCachedSwitch, kCachedList, &list));
  EXPECT_EQ(list, (std::vector<std::u16string>{u"C:\\Tools", u"D:\\Build"}));
}

// Items outside the cache go straight to the store at scope 4.
TEST(EnabledListTest, OtherItemsComeFromTheStoreAtScopeFour) {
  auto store = NewStore();
  ConfigManagerScope scope(store.get());

  store->Set(kOtherSwitch, true);
  store->SetTextList(kOtherList, {u"one", u"two"});
  std::vector<std::u16string> list;
  EXPECT_TRUE(ReadEnabledList(kOtherSwitch, kOtherList, &list));
  EXPECT_EQ(list, (std::vector<std::u16string>{u"one", u"two"}));
  const auto& queries = store->Queries();
  ASSERT_GE(queries.size(), 2u);
  // The switch is queried before the list, and both queries use scope 4.
  EXPECT_EQ(queries[queries.size() - 2], (std::pair<int32_t, uint32_t>{4, kOtherSwitch}));
  EXPECT_EQ(queries.back(), (std::pair<int32_t, uint32_t>{4, kOtherList}));

  // Off or unreadable: the list is left as it is and not read.
  for (const bool unreadable : {false, true}) {
    if (unreadable) {
      store->Fail(kOtherSwitch, 0x80000000);
    } else {
      store->Set(kOtherSwitch, false);
    }
    // Taking the count first shows that the list item gets no new query while the switch is off or
    // unreadable.
    const int listReads = store->QueryCount(kOtherList);
    list = {u"kept"};
    EXPECT_FALSE(ReadEnabledList(kOtherSwitch, kOtherList, &list));
    EXPECT_EQ(list, std::vector<std::u16string>{u"kept"});
    EXPECT_EQ(store->QueryCount(kOtherList), listReads);
  }

  // On with an unreadable list: true all the same, the list untouched.
  store->Set(kOtherSwitch, true);
  // A failing list read still answers true, because the switch alone decides the result.
  store->Fail(kOtherList, 0x80000000);
  list = {u"kept"};
  EXPECT_TRUE(ReadEnabledList(kOtherSwitch, kOtherList, &list));
  EXPECT_EQ(list, std::vector<std::u16string>{u"kept"});
}

// Disabling always gives 0. Enabling gives 1 unless the manager reads analysis as false and the
// initialisation store reads the fallback item as 0. A fallback of 3, an unset fallback, or a
// missing initialisation store all keep 1, and so does having no manager.
TEST(AnalysisEnabledTest, RequestWeighedAgainstConfiguration) {
  constexpr uint32_t kFallbackItem = 0x01012009;
  struct Case {
    bool enable;
    bool withManager;
    std::optional<bool> analysis;  // item 0x0400902B when the manager refreshes
    bool withInitStore;
    std::optional<uint32_t> fallback;  // item 0x01012009 of the initialisation store
    uint8_t expected;
  };
  const Case cases[] = {
      {false, true, true, true, 1, 0},
      {true, false, false, true, 0, 1},
      {true, true, true, true, 0, 1},
      {true, true, false, true, 0, 0},
      {true, true, false, true, 3, 1},
      {true, true, false, true, std::nullopt, 1},
      {true, true, false, false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    auto managerStore = NewStore();
    if (c.analysis) {
      managerStore->Set(kItemAnalysisEnabled, *c.analysis);
    }
    auto initStore = NewStore();
    if (c.fallback) {
      initStore->Set(kFallbackItem, *c.fallback);
    }
    ConfigManagerScope scope(c.withManager ? managerStore.get() : nullptr, c.withInitStore ? initStore.get() : nullptr);
    // Starting at 0xAA shows that every case overwrites the flag with exactly 0 or 1.
    uint8_t flag = 0xAA;
    ResolveAnalysisEnabled(flag, c.enable);
    EXPECT_EQ(flag, c.expected) << c.enable << c.withManager << testing::PrintToString(c.analysis) << c.withInitStore
                                << testing::PrintToString(c.fallback);
  }
}

// The customer id is read from the initialisation store only.
TEST(CustomerIdTest, ReadFromTheInitialisationStore) {
  {
    ConfigManagerScope scope(nullptr, nullptr);
    std::u16string text = u"before";
    // Without that store the call answers 0x80000104 and leaves the text as it was.
    EXPECT_EQ(ReadConfigItem01012001(&text), 0x80000104u);
    EXPECT_EQ(text, u"before");
  }
  auto initStore = NewStore();
  ConfigManagerScope scope(nullptr, initStore.get());
  std::u16string text;
  // An unset item passes on the store's unknown-item code.
  EXPECT_EQ(ReadConfigItem01012001(&text), kUnknownItem);
  initStore->Set(kItemCustomerId, std::u16string());
  // A stored but empty id is rejected with its own code, 0x80000101.
  EXPECT_EQ(ReadConfigItem01012001(&text), 0x80000101u);
  initStore->Set(kItemCustomerId, std::u16string(u"CUST-0042"));
  EXPECT_EQ(ReadConfigItem01012001(&text), 0u);
  EXPECT_EQ(text, u"CUST-0042");
}

}  // namespace
