// Typed configuration access against the host stand-in's store: the query and
// get families, the helpers that go through the configuration manager, and
// the text of serializable maps.
#include "managers/config_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/basic_serializable.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "host/config_service.h"
#include "manager_test_support.h"

namespace {

using testing::ElementsAre;
using Vexo::Host::ConfigService;

// The one item id every store case in this file uses; tests read and write it at scope 0 unless
// they are checking which scope a reader goes to.
constexpr uint32_t kItem = 0x01012099;
// Sentinel preset into unsigned out parameters, so that a test can tell that a reader did not
// write its output.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// How the store answers a read in each case of the table below.
enum class StoreAnswer { Value, OtherType, ResultStatus, CallFails, NoResult, Unknown };

// One row of the query table: how the store is prepared, the status each typed reader must return
// for it, and whether the reader writes its out parameter.
struct ConfigAccessQueryCase {
  const char* title;
  StoreAnswer answer;
  uint32_t expectedCode;
  // When true, the out parameter is overwritten: with the stored value, or for OtherType with the
  // reader type's empty value (0, false, empty text or list). When false, it keeps its preset.
  bool valueTaken;
};

class ConfigAccessTest : public ManagerTest::ManagerFixture {
 protected:
  // Each test gets a new store that writes to the host's shared log, so reads made through Store()
  // can be counted in host.Log(), as ReadsGoToTheScopeAsked does.
  void SetUp() override {
    ManagerFixture::SetUp();
    store = ConfigService::Create(host.SharedLog());
  }

  // Prepares the store for one case; `value` stores the value of the right type.
  template <class Store>
  void Prepare(StoreAnswer answer, Store value) {
    // Every case prepares kItem at scope 0 only. The Value case calls the caller's lambda, so one
    // table can drive readers of every type while each supplies a value of its own type.
    switch (answer) {
      case StoreAnswer::Value:
        value();
        break;
      // The other type is text, so the text test below does not use this branch and stores an
      // unsigned number for that row instead.
      case StoreAnswer::OtherType:
        store->SetText(0, kItem, u"another type");
        break;
      case StoreAnswer::ResultStatus:
        store->SetResultStatus(0, kItem, VEXO_E_UNKNOWN_ITEM);
        break;
      case StoreAnswer::CallFails:
        store->SetUnreadable(0, kItem, VEXO_E_NOT_OWNED);
        break;
      case StoreAnswer::NoResult:
        store->SetNoResult(0, kItem);
        break;
      case StoreAnswer::Unknown:
        store->Forget(0, kItem);
        break;
    }
  }

  // The store is cast to IConfigTransport and then converted to IConfigurable, the interface that
  // the access functions take.
  IConfigurable* Store() { return static_cast<IConfigTransport*>(store.get()); }

  VexoPtr<ConfigService> store;
};

// The store's own code when it fails or answers nothing; the first result's
// status otherwise; a value of another type reads as the empty value with
// success.
const ConfigAccessQueryCase kQueryCases[] = {
    {"value", StoreAnswer::Value, VEXO_OK, true},
    {"value of another type", StoreAnswer::OtherType, VEXO_OK, true},
    {"result status 0x80000406", StoreAnswer::ResultStatus, VEXO_E_UNKNOWN_ITEM, false},
    {"store fails 0x80000403", StoreAnswer::CallFails, VEXO_E_NOT_OWNED, false},
    {"success without a result", StoreAnswer::NoResult, VEXO_OK, false},
    {"item unknown to the store", StoreAnswer::Unknown, VEXO_E_UNKNOWN_ITEM, false},
};

// Runs five typed readers against every row. Example: in the "result status" row, each reader
// returns VEXO_E_UNKNOWN_ITEM and its output keeps its preset, so number stays kUntouched and
// signed64 stays 99.
TEST_F(ConfigAccessTest, QueryFamilyAnswersCodesAndValuesByCase) {
  for (const ConfigAccessQueryCase& c : kQueryCases) {
    SCOPED_TRACE(c.title);
    // In this row, each reader succeeds but yields its type's empty value instead of converting
    // the text that was stored.
    const bool otherType = c.answer == StoreAnswer::OtherType;

    Prepare(c.answer, [&] { store->SetUInt(0, kItem, 7); });
    uint32_t number = kUntouched;
    EXPECT_EQ(GetConfigUInt(Store(), 0, kItem, &number), c.expectedCode);
    EXPECT_EQ(number, c.valueTaken ? (otherType ? 0u : 7u) : kUntouched);

    Prepare(c.answer, [&] { store->SetBool(0, kItem, true); });
    bool flag = true;
    EXPECT_EQ(GetConfigBool(Store(), 0, kItem, &flag), c.expectedCode);
    // A taken value gives true, an other-type value gives false, and a value that is not taken
    // leaves the preset true.
    EXPECT_EQ(flag, c.valueTaken ? !otherType : true);

    Prepare(c.answer, [&] { store->SetInt64(0, kItem, -5); });
    int64_t signed64 = 99;
    // The 64-bit readers take no scope argument.
    EXPECT_EQ(GetConfigInt64(Store(), kItem, &signed64), c.expectedCode);
    EXPECT_EQ(signed64, c.valueTaken ? (otherType ? 0 : -5) : 99);

    Prepare(c.answer, [&] { store->SetUInt64(0, kItem, 0x1234567890ull); });
    uint64_t unsigned64 = 99;
    EXPECT_EQ(GetConfigUInt64(Store(), kItem, &unsigned64), c.expectedCode);
    EXPECT_EQ(unsigned64, c.valueTaken ? (otherType ? 0u : 0x1234567890ull) : 99u);

    // The empty middle element must come back as an element of its own, so a list of three stays
    // three long.
    Prepare(c.answer, [&] { store->SetTextList(0, kItem, {u"a", u"", u"c"}); });
    std::vector<std::u16string> list{u"old"};
    EXPECT_EQ(GetConfigStringList(Store(), 0, kItem, &list), c.expectedCode);
    if (!c.valueTaken) {
      EXPECT_THAT(list, ElementsAre(u"old"));
    } else if (otherType) {
      EXPECT_TRUE(list.empty());
    } else {
      EXPECT_THAT(list, ElementsAre(u"a", u"", u"c"));
    }
  }
}

TEST_F(ConfigAccessTest, QueryFamilyTextCases) {
  for (const ConfigAccessQueryCase& c : kQueryCases) {
    SCOPED_TRACE(c.title);
    // Prepare's OtherType stores text, which is the right type for GetConfigString, so this row
    // stores an unsigned number to make the type mismatch.
    if (c.answer == StoreAnswer::OtherType) {
      store->SetUInt(0, kItem, 1);
    } else {
      Prepare(c.answer, [&] { store->SetText(0, kItem, u"text"); });
    }
    std::u16string text = u"untouched";
    EXPECT_EQ(GetConfigString(Store(), 0, kItem, &text), c.expectedCode);
    EXPECT_EQ(text, c.valueTaken ? (c.answer == StoreAnswer::OtherType ? u"" : u"text") : u"untouched");
  }
}

// A type mismatch is not a conversion: the stored 1 does not read as true. The read succeeds with
// the empty value, false.
TEST_F(ConfigAccessTest, BoolReadOfAnUnsignedValueSucceedsWithFalse) {
  store->SetUInt(0, kItem, 1);
  bool value = true;
  EXPECT_EQ(GetConfigBool(Store(), 0, kItem, &value), VEXO_OK);
  EXPECT_FALSE(value);
}

TEST_F(ConfigAccessTest, ReadsGoToTheScopeAsked) {
  // The value exists only at scope 4, so a read at scope 0 reports the item as unknown.
  store->SetBool(4, kItem, true);
  bool value = false;
  EXPECT_EQ(GetConfigBool(Store(), 0, kItem, &value), VEXO_E_UNKNOWN_ITEM);
  EXPECT_EQ(GetConfigBool(Store(), 4, kItem, &value), VEXO_OK);
  EXPECT_TRUE(value);
  // The 64-bit readers always read scope 0.
  store->SetInt64(4, kItem, 3);
  int64_t wide = 0;
  EXPECT_EQ(GetConfigInt64(Store(), kItem, &wide), VEXO_E_UNKNOWN_ITEM);
  // Three QueryItems calls: the two bool reads and one 64-bit read. The third call's arguments
  // show scope 0 even though the value sits at scope 4.
  const auto reads = host.Log().CallsOf("IConfigTransport::QueryItems");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_THAT(reads[2].arguments, ElementsAre(0, kItem));
}

// The Value family reads through GetItem, not QueryItems. A failure code comes back unchanged and
// the output stays as it was preset.
TEST_F(ConfigAccessTest, GetFamilySetsTheValueOnlyOnSuccess) {
  bool flag = true;
  std::u16string text = u"untouched";
  std::vector<std::u16string> list{u"old"};
  uint32_t number = kUntouched;

  store->SetUnreadable(0, kItem, VEXO_E_NOT_OWNED);
  EXPECT_EQ(GetConfigBoolValue(Store(), 0, kItem, &flag), VEXO_E_NOT_OWNED);
  EXPECT_EQ(GetConfigStringValue(Store(), kItem, &text), VEXO_E_NOT_OWNED);
  EXPECT_EQ(GetConfigStringListValue(Store(), kItem, &list), VEXO_E_NOT_OWNED);
  EXPECT_EQ(GetConfigUIntValue(Store(), kItem, &number), VEXO_E_NOT_OWNED);
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, u"untouched");
  EXPECT_THAT(list, ElementsAre(u"old"));
  EXPECT_EQ(number, kUntouched);

  // Only the bool Value reader takes a scope. Here it reads scope 4.
  store->SetBool(4, kItem, false);
  EXPECT_EQ(GetConfigBoolValue(Store(), 4, kItem, &flag), VEXO_OK);
  EXPECT_FALSE(flag);
  store->SetTextList(0, kItem, {u"x", u"y"});
  EXPECT_EQ(GetConfigStringListValue(Store(), kItem, &list), VEXO_OK);
  EXPECT_THAT(list, ElementsAre(u"x", u"y"));
  store->SetUInt(0, kItem, 12);
  EXPECT_EQ(GetConfigUIntValue(Store(), kItem, &number), VEXO_OK);
  EXPECT_EQ(number, 12u);
  // 7 = four failing calls plus three successful ones, all through GetItem.
  EXPECT_EQ(host.Log().Count("IConfigTransport::GetItem"), 7u);
  EXPECT_EQ(host.Log().Count("IConfigTransport::QueryItems"), 0u);
}

// A null configurable is answered with VEXO_E_NOT_READY before any output is written, and the Or
// form returns its default.
TEST_F(ConfigAccessTest, NullConfigurableAnswersNotReady) {
  bool flag = true;
  std::u16string text = u"untouched";
  EXPECT_EQ(GetConfigBool(nullptr, 0, kItem, &flag), VEXO_E_NOT_READY);
  EXPECT_EQ(GetConfigStringValue(nullptr, kItem, &text), VEXO_E_NOT_READY);
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, u"untouched");
  EXPECT_EQ(GetConfigStringOr(nullptr, kItem, u"default"), u"default");
}

TEST_F(ConfigAccessTest, StringOrFallsBackOnlyOnFailure) {
  // An empty stored text is still a successful read, so it wins over the default. Only a failed
  // read falls back.
  store->SetText(0, kItem, u"");
  EXPECT_EQ(GetConfigStringOr(Store(), kItem, u"default"), u"");
  store->SetUnreadable(0, kItem, VEXO_E_FAIL);
  EXPECT_EQ(GetConfigStringOr(Store(), kItem, u"default"), u"default");
}

// GetConfigBoolOr takes no store; it answers through the configuration manager. With no manager,
// or with one that has not subscribed, it returns the default even though the store holds false,
// and it reads nothing.
TEST_F(ConfigAccessTest, BoolOrUsesTheDefaultBeforeTheManagerIsReady) {
  // No manager at all.
  EXPECT_TRUE(GetConfigBoolOr(0x0400902B, true));
  // A manager that never subscribed.
  MakeManager();
  host.Config().SetBool(0, 0x0400902B, false);
  // The log is cleared so that StoreReads shows only the reads GetConfigBoolOr makes.
  host.Log().Clear();
  EXPECT_TRUE(GetConfigBoolOr(0x0400902B, true));
  EXPECT_TRUE(StoreReads().empty());
}

// Order of answers: an item in the cache is answered from the cache even after the store has
// changed without notice; an item outside IsCached is read from the store; an unreadable item
// gives the default, whichever default is passed.
TEST_F(ConfigAccessTest, BoolOrAnswersCacheThenStoreThenDefault) {
  host.Config().SetBool(0, 0x0400902B, true);  // kept in the cache
  host.Config().SetBool(0, 0x01012011, true);  // served by the getter but not named by IsCached
  MakeReadyManager();
  host.Config().SetBool(0, 0x0400902B, false);  // the store changed; the cache did not hear of it
  host.Config().SetBool(0, 0x01012011, false);

  EXPECT_TRUE(GetConfigBoolOr(0x0400902B, false));
  EXPECT_TRUE(StoreReads().empty());

  EXPECT_FALSE(GetConfigBoolOr(0x01012011, true));
  // Exactly one store read, at scope 0, for the item that is not in the cache.
  EXPECT_THAT(StoreReads(), ElementsAre(std::make_pair(0, 0x01012011)));

  host.Config().SetUnreadable(0, 0x01012099, VEXO_E_NOT_OWNED);
  EXPECT_TRUE(GetConfigBoolOr(0x01012099, true));
  EXPECT_FALSE(GetConfigBoolOr(0x01012099, false));
}

TEST_F(ConfigAccessTest, SetConfigUIntNeedsAReadyManager) {
  // The write is refused both without a manager and with a manager that has not subscribed, and
  // nothing reaches SetItem.
  EXPECT_EQ(SetConfigUInt(0, 0x02002008, 1), VEXO_E_NOT_READY);
  MakeManager();
  EXPECT_EQ(SetConfigUInt(0, 0x02002008, 1), VEXO_E_NOT_READY);
  EXPECT_EQ(host.Log().Count("IConfigTransport::SetItem"), 0u);

  MakeReadyManager();
  EXPECT_EQ(SetConfigUInt(1, 0x02002008, 5), VEXO_OK);
  const auto writes = host.Log().CallsOf("IConfigTransport::SetItem");
  ASSERT_EQ(writes.size(), 1u);
  // The logged arguments carry the scope (1) and item between two zeros. The value itself is
  // checked in the store on the next line.
  EXPECT_THAT(writes[0].arguments, ElementsAre(0, 1, 0x02002008, 0));
  EXPECT_EQ(host.Config().Stored<uint32_t>(1, 0x02002008), 5u);

  // Marking the item unreadable affects reads only, so the write still succeeds.
  host.Config().SetUnreadable(1, 0x02002008, VEXO_E_NOT_OWNED);  // a write still lands
  EXPECT_EQ(SetConfigUInt(1, 0x02002008, 6), VEXO_OK);
}

// Text comes from either serializable kind. Number values, a null output, and an absent key give
// VEXO_E_FAIL; a null map gives VEXO_E_INVALIDARG. None of these failures touches the text.
TEST(GetMapTextTest, ReadsTextValuesAndRejectsOthers) {
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  // Keys are wrapped in CBasicSerializable. A failed ASSERT_EQ inside this lambda ends only the
  // lambda, not the test.
  auto put = [&](const char16_t* key, IVexoSerializable* value) {
    VexoInterfaceInPlace<CBasicSerializable> keyValue(key);
    ASSERT_EQ(map->SetValue(keyValue.AsInterface(), value), VEXO_OK);
  };
  VexoInterfaceInPlace<CBasicSerializable> basicText(u"rule one");
  put(u"DLPRuleName", basicText.AsInterface());
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> simpleText(std::u16string(u"C:\\x"));
  put(u"Path", simpleText.AsInterface());
  VexoInterfaceInPlace<CBasicSerializable> number;
  const uint32_t seven = 7;
  // A basic serializable holding four raw bytes tagged as a number, which GetMapText must reject
  // even though it is a basic value.
  number.SetValue(CBasicSerializable::kTypeNumber, &seven, sizeof(seven));
  put(u"Number", number.AsInterface());
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> unsignedValue(3u);
  put(u"Unsigned", unsignedValue.AsInterface());

  std::u16string text = u"untouched";
  EXPECT_EQ(GetMapText(map.get(), u"DLPRuleName", &text), VEXO_OK);
  EXPECT_EQ(text, u"rule one");
  EXPECT_EQ(GetMapText(map.get(), u"Path", &text), VEXO_OK);
  EXPECT_EQ(text, u"C:\\x");

  text = u"untouched";
  EXPECT_EQ(GetMapText(map.get(), u"Number", &text), VEXO_E_FAIL);
  EXPECT_EQ(GetMapText(map.get(), u"Unsigned", &text), VEXO_E_FAIL);
  EXPECT_EQ(GetMapText(map.get(), u"DLPRuleName", nullptr), VEXO_E_FAIL);
  EXPECT_EQ(GetMapText(map.get(), u"absent", &text), VEXO_E_FAIL);
  EXPECT_EQ(GetMapText(nullptr, u"Path", &text), VEXO_E_INVALIDARG);
  EXPECT_EQ(text, u"untouched");
}

TEST(GetMapTextTest, BasicTextStopsAtItsBytesWithoutANul) {
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  VexoInterfaceInPlace<CBasicSerializable> key(u"DLPRuleName");
  VexoInterfaceInPlace<CBasicSerializable> unterminated;
  const char16_t units[] = {u'a', u'b'};
  // The byte length is 4, which is two char16_t units with no terminating NUL. GetMapText takes
  // exactly that length, giving "ab".
  unterminated.SetValue(CBasicSerializable::kTypeText, units, sizeof(units));
  ASSERT_EQ(map->SetValue(key.AsInterface(), unterminated.AsInterface()), VEXO_OK);
  std::u16string text;
  EXPECT_EQ(GetMapText(map.get(), u"DLPRuleName", &text), VEXO_OK);
  EXPECT_EQ(text, u"ab");
}

// The only test of this binary that calls IsConfigTextItemSetCached: its first
// call decides for the whole process.
TEST(ConfigTextItemTest, FirstCallWithNullDecidesFalseForTheProcess) {
  // A store with no log, separate from any fixture.
  auto store = ConfigService::Create(nullptr);
  store->SetText(0, 0x01018009, u"set");
  // The first call, with null, answers false. The second call passes a store where the item is
  // set, yet still gets false, because the first answer is kept.
  EXPECT_FALSE(IsConfigTextItemSetCached(nullptr));
  EXPECT_FALSE(IsConfigTextItemSetCached(static_cast<IConfigTransport*>(store.get())));
}

}  // namespace
