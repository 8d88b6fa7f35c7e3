// The stand-in's configuration service and host interface: typed items by
// scope and id, the ways an item can be unreadable, subscriptions with change
// delivery, and the recording of every call.
#include "host/config_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "framework/simple_serializable_list.h"
#include "framework/vexo_ids.h"
#include "host/stand_in_host.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Vexo::Host::ConfigService;
using Vexo::Host::StandInHost;

// The one item id most tests use; only the scope changes between them.
constexpr uint32_t kItem = 0x01012011;

// The answers of one query, released with the holder.
struct Answers {
  // Releases each IConfigResult the store appended and then pops it, re-reading Front() until it
  // answers null, so every result is given back once when the holder leaves scope.
  ~Answers() {
    for (IConfigResult** result = list.Front(); result != nullptr; result = list.Front()) {
      (*result)->Release();
      list.PopFront();
    }
  }
  Vexo::ListInPlace<IConfigResult*, 2> list;
};

// A listener that records the changes it hears of.
class RecordingListener final : public Vexo::VexoObject<RecordingListener, IItemConfigConcerned> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IItemConfigConcerned>>;

  // The ids the listener hands over when a subscription asks for them.
  explicit RecordingListener(std::vector<uint32_t> items) : m_items(std::move(items)) {}

  uint32_t GetObjectId() override { return 0x01012000; }
  // Counts each call, so a test can see whether Subscribe asked for items; pushes the address of
  // each element of m_items, which lives as long as the listener.
  uint32_t RegisterItems(IdRegistrar* registrar) override {
    ++registrations;
    for (const uint32_t& item : m_items) registrar->PushBack(&item);
    return VEXO_OK;
  }
  // Records only whether a value came: a change to an item with nothing stored in that scope
  // arrives with a null value.
  uint32_t OnItemChanged(int32_t scope, uint32_t item, IVexoSerializable* value) override {
    changes.push_back({scope, item, value != nullptr});
    return VEXO_OK;
  }

  // Equality is defaulted so ElementsAre can compare recorded changes field by field.
  struct Change {
    int32_t scope;
    uint32_t item;
    bool withValue;
    bool operator==(const Change&) const = default;
  };
  int registrations = 0;
  std::vector<Change> changes;

 private:
  std::vector<uint32_t> m_items;
};

class ConfigServiceTest : public ::testing::Test {
 protected:
  // The component's view of the service, through its IConfigTransport base; Config() is the
  // scripting side of the same object.
  IConfigurable* Store() { return static_cast<IConfigTransport*>(&host.Config()); }
  ConfigService& Config() { return host.Config(); }

  StandInHost host;
};

// Stored as uint32_t 42, the item answers 42 with status 0 when asked as uint32_t.
TEST_F(ConfigServiceTest, QueryAnswersTheStoredValueInTheCallersType) {
  Config().SetUInt(0, kItem, 42);
  Answers answers;
  ASSERT_EQ(Store()->QueryItems(0, kItem, &CSimpleSerializable<uint32_t>::Create, &answers.list), VEXO_OK);
  ASSERT_EQ(answers.list.GetCount(), 1u);
  IConfigResult* result = *answers.list.Front();
  EXPECT_EQ(result->m_status, 0);
  ASSERT_NE(result->m_value, nullptr);
  EXPECT_EQ(static_cast<CSimpleSerializable<uint32_t>*>(result->m_value)->GetValue(), 42u);

  // Asked as another type, the answer is that type, empty.
  Answers other;
  ASSERT_EQ(Store()->QueryItems(0, kItem, &CSimpleSerializable<bool>::Create, &other.list), VEXO_OK);
  IConfigResult* otherResult = *other.list.Front();
  EXPECT_EQ(std::u16string_view(otherResult->m_value->GetTypeName()), CSimpleSerializable<bool>::kTypeName);
  EXPECT_FALSE(static_cast<CSimpleSerializable<bool>*>(otherResult->m_value)->GetValue());
}

// Lookup needs the exact scope and type: a bool set in scope 4 is absent in scope 0, and reading
// it as uint32_t gives nullopt.
TEST_F(ConfigServiceTest, ItemsAreAddressedByExactScope) {
  Config().SetBool(4, kItem, true);
  EXPECT_EQ(Config().Stored<bool>(4, kItem), true);
  EXPECT_EQ(Config().Stored<bool>(0, kItem), std::nullopt);
  VexoInterfaceInPlace<CSimpleSerializable<bool>> value{false};
  EXPECT_EQ(Store()->GetItem(0, kItem, value.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  EXPECT_EQ(Store()->GetItem(4, kItem, value.AsInterface()), VEXO_OK);
  EXPECT_TRUE(value.GetValue());
  EXPECT_EQ(Config().Stored<uint32_t>(4, kItem), std::nullopt);  // another type
}

// queryCode and results are what QueryItems answers and appends; resultStatus is the status of the
// single result when there is one; getCode is what GetItem answers.
struct UnreadableCase {
  const char* title;
  void (*prepare)(ConfigService&);
  uint32_t queryCode;
  size_t results;
  int32_t resultStatus;
  uint32_t getCode;
};

TEST_F(ConfigServiceTest, UnreadableItemsAnswerAsScripted) {
  const UnreadableCase cases[] = {
      {"unknown item", [](ConfigService& c) { c.Forget(0, kItem); }, VEXO_OK, 1,
       static_cast<int32_t>(VEXO_E_UNKNOWN_ITEM), VEXO_E_UNKNOWN_ITEM},
      {"call fails", [](ConfigService& c) { c.SetUnreadable(0, kItem, VEXO_E_NOT_OWNED); }, VEXO_E_NOT_OWNED, 0, 0,
       VEXO_E_NOT_OWNED},
      {"result fails", [](ConfigService& c) { c.SetResultStatus(0, kItem, VEXO_E_UNKNOWN_ITEM); }, VEXO_OK, 1,
       static_cast<int32_t>(VEXO_E_UNKNOWN_ITEM), VEXO_E_UNKNOWN_ITEM},
      {"no result", [](ConfigService& c) { c.SetNoResult(0, kItem); }, VEXO_OK, 0, 0, VEXO_OK},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.title);
    c.prepare(Config());
    Answers answers;
    // For example, under "call fails" QueryItems answers VEXO_E_NOT_OWNED and appends nothing,
    // while under "result fails" the call succeeds and appends one result with status
    // VEXO_E_UNKNOWN_ITEM and a null value.
    EXPECT_EQ(Store()->QueryItems(0, kItem, &CSimpleSerializable<bool>::Create, &answers.list), c.queryCode);
    ASSERT_EQ(answers.list.GetCount(), c.results);
    if (c.results != 0) {
      EXPECT_EQ((*answers.list.Front())->m_status, c.resultStatus);
      EXPECT_EQ((*answers.list.Front())->m_value, nullptr);
    }
    // Starts true so that any write of false would show; under "no result" GetItem answers VEXO_OK
    // yet the value stays true.
    VexoInterfaceInPlace<CSimpleSerializable<bool>> value{true};
    EXPECT_EQ(Store()->GetItem(0, kItem, value.AsInterface()), c.getCode);
    EXPECT_TRUE(value.GetValue());  // never filled
  }
}

TEST_F(ConfigServiceTest, WritesStoreACopyAndAreRecorded) {
  {
    VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> list;
    list.SetValues({u"a", u"b"});
    // The scope is the second argument: the value written at -2 is read back with GetItem(-2,
    // ...).
    EXPECT_EQ(Store()->SetItem(0, -2, kItem, list.AsInterface(), 0), VEXO_OK);
    list.SetValues({u"changed"});  // the store kept its own copy
  }
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> read;
  EXPECT_EQ(Store()->GetItem(-2, kItem, read.AsInterface()), VEXO_OK);
  EXPECT_THAT(read.GetValues(), ElementsAre(u"a", u"b"));
  // A null value is refused, but the call is still recorded: the log holds two SetItem calls.
  EXPECT_EQ(Store()->SetItem(0, 0, kItem, nullptr, 0), VEXO_E_INVALIDARG);

  // The recorded arguments leave out the value pointer: (0, -2, kItem, 0).
  const auto writes = host.Log().CallsOf("IConfigTransport::SetItem");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0].arguments, ElementsAre(0, -2, kItem, 0));
  // Operations() keeps every call in order, reads included.
  EXPECT_THAT(host.Log().Operations(),
              ElementsAre("IConfigTransport::SetItem", "IConfigTransport::GetItem", "IConfigTransport::SetItem"));
}

TEST_F(ConfigServiceTest, SubscribedListenersHearOfTheirItemsOnly) {
  auto listener = VexoPtr<RecordingListener>::Adopt(new RecordingListener({kItem, 0x01012055}));
  auto other = VexoPtr<RecordingListener>::Adopt(new RecordingListener({0x01012055}));
  ASSERT_EQ(host.Config().Subscribe(listener.get()), VEXO_OK);
  ASSERT_EQ(host.Config().Subscribe(other.get()), VEXO_OK);
  EXPECT_EQ(listener->registrations, 1);
  EXPECT_THAT(Config().RegisteredItems(listener.get()), ElementsAre(kItem, 0x01012055u));

  Config().SetBool(-2, kItem, true);
  // DeliverChange answers how many listeners heard the change: only the first registered kItem, so
  // 1; both registered 0x01012055, so 2. Scope 4 has nothing stored, so that change arrives
  // without a value.
  EXPECT_EQ(Config().DeliverChange(-2, kItem), 1u);
  EXPECT_EQ(Config().DeliverChange(4, 0x01012055), 2u);
  EXPECT_THAT(listener->changes,
              ElementsAre(RecordingListener::Change{-2, kItem, true}, RecordingListener::Change{4, 0x01012055, false}));
  EXPECT_THAT(other->changes, ElementsAre(RecordingListener::Change{4, 0x01012055, false}));

  // Unsubscribed: no more changes and the host's reference is given back.
  EXPECT_EQ(listener->RefCountForTesting(), 2u);
  EXPECT_EQ(Config().Unsubscribe(listener.get()), VEXO_OK);
  EXPECT_EQ(listener->RefCountForTesting(), 1u);
  // A second Unsubscribe finds no entry, and later deliveries reach nobody.
  EXPECT_EQ(Config().Unsubscribe(listener.get()), VEXO_E_NO_ENTRY);
  EXPECT_EQ(Config().DeliverChange(0, kItem), 0u);
  EXPECT_EQ(listener->changes.size(), 2u);
}

TEST_F(ConfigServiceTest, RefusedSubscriptionDoesNotAskForItems) {
  auto listener = VexoPtr<RecordingListener>::Adopt(new RecordingListener({kItem}));
  // A scripted refusal is answered as is: RegisterItems is never called, no listener is kept, and
  // the call is logged once.
  Config().SetSubscribeAnswer(VEXO_E_NOT_READY);
  EXPECT_EQ(Config().Subscribe(listener.get()), VEXO_E_NOT_READY);
  EXPECT_EQ(listener->registrations, 0);
  EXPECT_EQ(Config().ListenerCount(), 0u);
  EXPECT_EQ(host.Log().Count("IConfigSubscription::Subscribe"), 1u);
}

// The inner host's destructor releases its subscribers, so the listener drops back to the test's
// one reference.
TEST_F(ConfigServiceTest, HostGoingAwayReleasesItsListeners) {
  auto listener = VexoPtr<RecordingListener>::Adopt(new RecordingListener({kItem}));
  {
    StandInHost shortLived;
    shortLived.Config().Subscribe(listener.get());
    EXPECT_EQ(listener->RefCountForTesting(), 2u);
  }
  EXPECT_EQ(listener->RefCountForTesting(), 1u);
}

TEST_F(ConfigServiceTest, HostInterfaceAnswersItsServicesByIdOnly) {
  IVexoInterface* hostInterface = host.Interface();
  VexoPtr<IConfigSubscription> subscription;
  VexoPtr<IConfigTransport> transport;
  VexoPtr<HostNotificationService> notifications;
  EXPECT_EQ(subscription.QueryFrom(hostInterface), VEXO_OK);
  EXPECT_EQ(transport.QueryFrom(hostInterface), VEXO_OK);
  EXPECT_EQ(notifications.QueryFrom(hostInterface), VEXO_OK);
  EXPECT_EQ(static_cast<IConfigurable*>(transport.get()), Store());

  // The sentinel shows that a refused query leaves the out pointer untouched.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(hostInterface->QueryInterface(Vexo::Iid::kVexoGuest, &out), VEXO_E_NOINTERFACE);
  EXPECT_EQ(hostInterface->QueryInterface(Vexo::Iid::kVexoGuest, nullptr), VEXO_E_NOINTERFACE);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  // A null out pointer is refused as an invalid argument only for an id the host answers; an
  // unknown id is refused first as NOINTERFACE.
  EXPECT_EQ(hostInterface->QueryInterface(Vexo::Iid::kConfigTransport, nullptr), VEXO_E_INVALIDARG);

  // Withholding the transport id leaves the subscription id answering, though both name the same
  // object.
  host.Withhold(Vexo::Iid::kConfigTransport);
  EXPECT_EQ(transport.QueryFrom(hostInterface), VEXO_E_NOINTERFACE);
  EXPECT_EQ(subscription.QueryFrom(hostInterface), VEXO_OK);
}

TEST_F(ConfigServiceTest, EnumerateAndApplyServeTheStoresItems) {
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> value(9u);
  // The value applied here under id 0x01012002 is listed by EnumerateItems like an item set
  // directly.
  EXPECT_EQ(Store()->ApplyItem(7, 0, 0x01012002, value.AsInterface()), VEXO_OK);
  Config().SetBool(4, 0x01012001, true);
  Vexo::ListInPlace<uint32_t, 4> ids;
  // The listing comes out in ascending id order, 0x01012001 then 0x01012002, although the items
  // went in the other way round.
  EXPECT_EQ(Store()->EnumerateItems(&ids), VEXO_OK);
  ASSERT_EQ(ids.GetCount(), 2u);
  EXPECT_EQ(*ids.Front(), 0x01012001u);
  EXPECT_EQ(*ids.Back(), 0x01012002u);
  // ApplyItem's arguments are recorded without the value, as (7, 0, 0x01012002).
  EXPECT_THAT(host.Log().CallsOf("IConfigTransport::ApplyItem")[0].arguments, ElementsAre(7, 0, 0x01012002));
}

// An item id is stored per scope: the same id in scopes that share their low
// or high bits with another's id stays apart, and the listing names each id
// once, in id order.
TEST_F(ConfigServiceTest, AnItemIdIsKeptApartInEveryScope) {
  // The rows pair scopes and ids that a combined key could confuse: scope 1 with item 0 would pack
  // to 0x100000000, which is also 0xFFFFFFFF + 1; (0, 1) and (1, 0) swap the same bit. Each row
  // must read back its own value.
  const struct {
    int32_t scope;
    uint32_t item;
    uint32_t value;
  } kItems[] = {{-1, 0x01012001, 1}, {0, 0x01012001, 2}, {4, 0x01012001, 3}, {0, 0xFFFFFFFF, 4}, {1, 0, 5}, {0, 1, 6}};
  for (const auto& row : kItems) Config().SetUInt(row.scope, row.item, row.value);
  for (const auto& row : kItems) {
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> value(0u);
    ASSERT_EQ(Store()->GetItem(row.scope, row.item, value.AsInterface()), VEXO_OK) << row.scope << " " << row.item;
    EXPECT_EQ(value.GetValue(), row.value) << row.scope << " " << row.item;
  }
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> absent(0u);
  // Neither pair was stored, though each of their parts appears in some row.
  EXPECT_EQ(Store()->GetItem(-1, 0xFFFFFFFF, absent.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  EXPECT_EQ(Store()->GetItem(1, 1, absent.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  Vexo::ListInPlace<uint32_t, 8> ids;
  EXPECT_EQ(Store()->EnumerateItems(&ids), VEXO_OK);
  std::vector<uint32_t> listed;
  // Drains the list front to back, copying each id before popping it.
  for (; ids.GetCount() != 0; ids.PopFront()) listed.push_back(*ids.Front());
  // Six rows give four distinct ids; each is listed once, in ascending order, whatever scopes it
  // lives in.
  EXPECT_THAT(listed, ElementsAre(0u, 1u, 0x01012001u, 0xFFFFFFFFu));
}

}  // namespace
