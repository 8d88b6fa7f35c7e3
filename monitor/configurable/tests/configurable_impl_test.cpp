#include "monitor/configurable/configurable_impl.h"

#include <gtest/gtest.h>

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
    if (delegate != nullptr) SetDelegate(VexoPtr<IConfigurable>(delegate));
    AddParameter(kLocalItem, MakeUInt(5), true);
    AddParameter(kStoredItem, MakeUInt(7), false);
  }
};

class ConfigurableImplTest : public ::testing::Test {
 protected:
  IConfigurable* Store() { return static_cast<IConfigTransport*>(m_store.get()); }

  VexoPtr<Vexo::Host::ConfigService> m_store = Vexo::Host::ConfigService::Create(nullptr);
};

TEST_F(ConfigurableImplTest, ItemHeldLocallyNeverReachesTheStore) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(Store()));
  UInt applied{42};
  EXPECT_EQ(object->ApplyItem(0, 0, kLocalItem, applied.AsInterface()), Vexo::Plugin::kItemHeldLocally);
  EXPECT_EQ(m_store->StoredValue(0, kLocalItem), nullptr);

  UInt read{0};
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
  EXPECT_EQ(object->ApplyItem(0, 0, kStoredItem, applied.AsInterface()), VEXO_OK);
  EXPECT_EQ(m_store->Stored<uint32_t>(0, kStoredItem), 9u);
  EXPECT_EQ(object->GetItem(0, kStoredItem, read.AsInterface()), VEXO_OK);
  EXPECT_EQ(read.GetValue(), 9u);

  // A failing store read falls back to the default again.
  m_store->SetUnreadable(0, kStoredItem, 0x80000123);
  EXPECT_EQ(object->GetItem(0, kStoredItem, read.AsInterface()), VEXO_OK);
  EXPECT_EQ(read.GetValue(), 7u);
}

TEST_F(ConfigurableImplTest, FailuresOfUnknownItemsAndNullValues) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(Store()));
  UInt read{3};
  EXPECT_EQ(object->GetItem(0, kUnknownItem, read.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  m_store->SetUnreadable(0, kUnknownItem, 0x80000123);
  EXPECT_EQ(object->GetItem(0, kUnknownItem, read.AsInterface()), 0x80000123u);
  // A null value object answers the store's status, never 0 from the table.
  EXPECT_EQ(object->GetItem(0, kLocalItem, nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(read.GetValue(), 3u);
}

TEST_F(ConfigurableImplTest, WithoutDelegate) {
  auto object = VexoPtr<TestConfigurable>::Adopt(new TestConfigurable(nullptr));
  UInt value{1};
  EXPECT_EQ(object->ApplyItem(0, 0, kStoredItem, value.AsInterface()), Vexo::Plugin::kItemHeldLocally);
  EXPECT_EQ(object->GetItem(0, kUnknownItem, value.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  EXPECT_EQ(object->GetItem(0, kLocalItem, nullptr), VEXO_E_UNKNOWN_ITEM);
  EXPECT_EQ(object->GetItem(0, kStoredItem, value.AsInterface()), VEXO_OK);
  EXPECT_EQ(value.GetValue(), 7u);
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
  EXPECT_EQ(ids, (std::vector<uint32_t>{kLocalItem, kStoredItem}));
  EXPECT_EQ(object->GetObjectId(), kObjectId);
}

}  // namespace
