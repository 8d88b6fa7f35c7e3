/*
 * Unit tests for IConfigurableImpl, run against a host ConfigService as the delegate or with no
 * delegate. TestConfigurable sets its delegate and two table rows in its constructor. Each test
 * builds a fresh one and calls the IConfigurable methods directly, checking the returned status
 * and what the store or the value object received. The last test uses BlockingDelegate and
 * CallGate to hold a call inside the delegate on a second thread while the delegate is released,
 * and checks when the delegate is destroyed.
 */
#include "monitor/configurable/configurable_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/simple_serializable.h"
#include "host/config_service.h"

namespace {

constexpr uint32_t kObjectId = 0x04033000;
constexpr uint32_t kLocalItem = 0x04033001;    // held locally, default 5
constexpr uint32_t kStoredItem = 0x04033002;   // in the table, not held locally, default 7
constexpr uint32_t kUnknownItem = 0x04033003;  // not in the table

using UInt = VexoInterfaceInPlace<CSimpleSerializable<uint32_t>>;

VexoPtr<IVexoSerializable> MakeUInt(uint32_t value) {
  return VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(value));
}

class TestConfigurable final : public Vexo::VexoObject<TestConfigurable, IConfigurableImpl_OID<kObjectId>> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IConfigurable>>;

  explicit TestConfigurable(IConfigurable* delegate) {
    // The delegate is set before the rows; a null delegate leaves the object with only the table,
    // as WithoutDelegate uses it.
    if (delegate != nullptr) SetDelegate(VexoPtr<IConfigurable>(delegate));
    AddParameter(kLocalItem, MakeUInt(5), true);
    AddParameter(kStoredItem, MakeUInt(7), false);
  }

  using IConfigurableImpl::ReleaseDelegate;
};

class ConfigurableImplTest : public ::testing::Test {
 protected:
  // The service is reached as IConfigurable through its IConfigTransport base.
  IConfigurable* Store() { return static_cast<IConfigTransport*>(m_store.get()); }

  VexoPtr<Vexo::Host::ConfigService> m_store = Vexo::Host::ConfigService::Create(nullptr);
};

TEST_F(ConfigurableImplTest, ItemHeldLocallyNeverReachesTheStore) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(Store()));
  UInt applied{42};
  // kItemHeldLocally instead of VEXO_OK shows the value stayed in the table, and the store has no
  // value for the item.
  EXPECT_EQ(object->ApplyItem(0, 0, kLocalItem, applied.AsInterface()), Vexo::Plugin::kItemHeldLocally);
  EXPECT_EQ(m_store->StoredValue(0, kLocalItem), nullptr);

  UInt read{0};
  // The store has nothing for the item, so the delegate read fails first and the table answers
  // with the applied 42.
  EXPECT_EQ(object->GetItem(0, kLocalItem, read.AsInterface()), VEXO_OK);
  EXPECT_EQ(read.GetValue(), 42u);
}

TEST_F(ConfigurableImplTest, ItemNotHeldLocallyGoesToTheStoreAndFallsBackToTheDefault) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(Store()));
  UInt read{0};
  // The store does not know the item yet: the table's default answers.
  EXPECT_EQ(object->GetItem(0, kStoredItem, read.AsInterface()), VEXO_OK);
  EXPECT_EQ(read.GetValue(), 7u);

  UInt applied{9};
  // The item is not held locally, so the value goes to the store and ApplyItem answers with the
  // store's status.
  EXPECT_EQ(object->ApplyItem(0, 0, kStoredItem, applied.AsInterface()), VEXO_OK);
  EXPECT_EQ(m_store->Stored<uint32_t>(0, kStoredItem), 9u);
  EXPECT_EQ(object->GetItem(0, kStoredItem, read.AsInterface()), VEXO_OK);
  EXPECT_EQ(read.GetValue(), 9u);

  // A failing store read falls back to the default again.
  m_store->SetUnreadable(0, kStoredItem, 0x80000123);
  // With the store read failing, GetItem falls back to the table's default 7, not the last applied
  // 9.
  EXPECT_EQ(object->GetItem(0, kStoredItem, read.AsInterface()), VEXO_OK);
  EXPECT_EQ(read.GetValue(), 7u);
}

TEST_F(ConfigurableImplTest, FailuresOfUnknownItemsAndNullValues) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(Store()));
  UInt read{3};
  // Neither the store nor the table knows the item, so the store's failure passes through.
  EXPECT_EQ(object->GetItem(0, kUnknownItem, read.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  m_store->SetUnreadable(0, kUnknownItem, 0x80000123);
  // With the store failing on a chosen status, that exact status is returned, since the table has
  // no row to answer.
  EXPECT_EQ(object->GetItem(0, kUnknownItem, read.AsInterface()), 0x80000123u);
  // A null value object answers the store's status, never 0 from the table.
  EXPECT_EQ(object->GetItem(0, kLocalItem, nullptr), VEXO_E_INVALIDARG);
  // read keeps its initial 3, so none of the failed calls wrote into it.
  EXPECT_EQ(read.GetValue(), 3u);
}

TEST_F(ConfigurableImplTest, WithoutDelegate) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(nullptr));
  UInt value{1};
  // Without a delegate, even an item not held locally answers kItemHeldLocally.
  EXPECT_EQ(object->ApplyItem(0, 0, kStoredItem, value.AsInterface()), Vexo::Plugin::kItemHeldLocally);
  EXPECT_EQ(object->GetItem(0, kUnknownItem, value.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  // With no delegate and a null value, the initial VEXO_E_UNKNOWN_ITEM comes back before the table
  // is consulted.
  EXPECT_EQ(object->GetItem(0, kLocalItem, nullptr), VEXO_E_UNKNOWN_ITEM);
  EXPECT_EQ(object->GetItem(0, kStoredItem, value.AsInterface()), VEXO_OK);
  EXPECT_EQ(value.GetValue(), 7u);
  // SetItem and QueryItems accept the call without a delegate, so their null arguments are never
  // touched.
  EXPECT_EQ(object->SetItem(0, 0, kStoredItem, value.AsInterface(), 0), VEXO_OK);
  EXPECT_EQ(object->QueryItems(0, kStoredItem, nullptr, nullptr), VEXO_OK);
}

TEST_F(ConfigurableImplTest, EnumeratesTheTableInOrder) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(Store()));
  Vexo::ListInPlace<uint32_t, 4> registrar;
  EXPECT_EQ(object->EnumerateItems(&registrar), VEXO_OK);
  std::vector<uint32_t> ids;
  IList<uint32_t>::IListIterator* it = registrar.FromHead();
  for (; !it->IsEnd(); it->Next()) ids.push_back(*it->Value());
  ReleaseListIterator(&it);
  // Constructor row order: the local item first.
  EXPECT_EQ(ids, (std::vector<uint32_t>{kLocalItem, kStoredItem}));
  EXPECT_EQ(object->GetObjectId(), kObjectId);
}

// A host-side object whose calls wait until the test lets them go on; it
// notes its own destruction in state the test owns.
struct CallGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool proceed = false;
  // Atomic because the delegate's destructor may run on the host thread while the test reads the
  // flag.
  std::atomic<bool> destroyed{false};
};

class BlockingDelegate final : public Vexo::VexoObject<BlockingDelegate, IConfigurable> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IConfigurable>>;

  explicit BlockingDelegate(CallGate* gate) : m_gate(gate) {}

  uint32_t GetObjectId() override { return kObjectId; }
  uint32_t EnumerateItems(IdRegistrar*) override { return VEXO_OK; }
  uint32_t SetItem(uint32_t, int32_t, uint32_t, IVexoSerializable*, uint32_t) override { return Block(); }
  uint32_t QueryItems(int32_t, uint32_t, VexoCreator, ConfigResultList*) override { return Block(); }
  uint32_t ApplyItem(uint32_t, int32_t, uint32_t, IVexoSerializable*) override { return Block(); }
  uint32_t GetItem(int32_t, uint32_t, IVexoSerializable*) override { return Block(); }

 private:
  // Private, so the object is destroyed only through its own counting; the flag records when that
  // happens.
  ~BlockingDelegate() override { m_gate->destroyed = true; }

  // Touches nothing of this object once it waits.
  uint32_t Block() {
    CallGate* gate = m_gate;
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    // Returns only once the test sets proceed; entered tells the test that the call is already
    // inside the delegate.
    gate->changed.wait(lock, [gate] { return gate->proceed; });
    return VEXO_OK;
  }

  CallGate* m_gate;
};

// A plug-in's stop releases the delegate while host calls are in flight on
// other threads: each call finishes on a delegate that is still alive, which
// goes away with the last call.
TEST(ConfigurableDelegateTest, ReleaseWaitsForNoCallButFreesNothingUnderOne) {
  // Every case uses kStoredItem because an item held locally would make ApplyItem return without
  // reaching the delegate, and that call would never block.
  const struct {
    const char* name;
    std::function<uint32_t(IConfigurable*)> call;
  } cases[] = {
      // clang-format off
      {"GetItem", [](IConfigurable* object) { UInt read{0}; return object->GetItem(0, kStoredItem, read.AsInterface()); }},
      {"ApplyItem", [](IConfigurable* object) { UInt value{1}; return object->ApplyItem(0, 0, kStoredItem, value.AsInterface()); }},
      {"SetItem", [](IConfigurable* object) { UInt value{1}; return object->SetItem(0, 0, kStoredItem, value.AsInterface(), 0); }},
      {"QueryItems", [](IConfigurable* object) { return object->QueryItems(0, kStoredItem, nullptr, nullptr); }},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallGate gate;
    // The adopting temporary ends with this statement; the test then expects only the
    // TestConfigurable and any call in flight to keep the delegate alive.
    auto object = VexoPtr<TestConfigurable>::Adopt(
        new TestConfigurable(VexoPtr<IConfigurable>::Adopt(new BlockingDelegate(&gate)).get()));
    uint32_t status = VEXO_E_FAIL;
    // status is written only on this thread and read after join.
    std::thread host([&] { status = c.call(object.get()); });
    {
      std::unique_lock lock(gate.mutex);
      // Waiting for entered means the call already holds its own counted copy of the delegate
      // before the release below.
      gate.changed.wait(lock, [&] { return gate.entered; });
    }
    object->ReleaseDelegate();
    EXPECT_FALSE(gate.destroyed.load()) << "freed under a call in flight";
    // The object no longer hands out the delegate, even though the call is still running on it.
    EXPECT_EQ(object->Delegate(), nullptr);
    {
      std::lock_guard lock(gate.mutex);
      // proceed is set under the mutex so the waiting call cannot miss it between its check and
      // its wait.
      gate.proceed = true;
    }
    gate.changed.notify_all();
    host.join();
    EXPECT_EQ(status, VEXO_OK);
    // The call's own count was the last one, so the delegate is destroyed as the call returns.
    EXPECT_TRUE(gate.destroyed.load()) << "released with the last call";
  }
}

}  // namespace
