// Publishes a ready configuration manager over a fake host store for the
// life of a test, and the controller core's initialisation store, so that
// readers that go through the process's manager or the core's hooks see the
// store's items.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "controller/util/tests/fake_config_store.h"
#include "framework/config_manager.h"
#include "framework/controller_hooks.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"

namespace UtilTest {

// The host's store: items hold values (any serializable object) or answer a
// failure code; queries are counted per item. Scopes are not told apart.
class ItemStore final : public Vexo::VexoObject<ItemStore, IConfigTransport> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IConfigTransport>, Vexo::InterfaceEntry<IConfigurable>>;

  template <class T>
  void Set(uint32_t item, const T& value) {
    SetObject(item, VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<T>(value)));
  }
  void SetTextList(uint32_t item, std::vector<std::u16string> texts) {
    auto* list = new CSimpleSerializableList<std::u16string>();
    list->SetValues(std::move(texts));
    SetObject(item, VexoPtr<IVexoSerializable>::Adopt(list));
  }
  void Fail(uint32_t item, uint32_t code) { m_failures[item] = code; }

  int QueryCount(uint32_t item) const {
    const auto found = m_queries.find(item);
    return found != m_queries.end() ? found->second : 0;
  }
  // Queries of items at one scope, in order.
  const std::vector<std::pair<int32_t, uint32_t>>& Queries() const { return m_queryLog; }

  uint32_t GetObjectId() override { return 0; }
  uint32_t EnumerateItems(IdRegistrar*) override { return 0; }
  uint32_t SetItem(uint32_t, int32_t, uint32_t, IVexoSerializable*, uint32_t) override { return 0; }
  uint32_t ApplyItem(uint32_t, int32_t, uint32_t, IVexoSerializable*) override { return 0; }

  // An item without a value answers 0x80000406, the host's code for an item
  // it does not know.
  uint32_t QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) override {
    ++m_queries[item];
    m_queryLog.emplace_back(scope, item);
    if (const auto failure = m_failures.find(item); failure != m_failures.end()) {
      return failure->second;
    }
    const auto found = m_values.find(item);
    if (found == m_values.end()) {
      return 0x80000406;
    }
    IVexoSerializable* answer = creator();
    answer->CopyFrom(found->second.get());
    IConfigResult* result = new FakeConfigResult(answer, 0);
    results->PushBack(&result);
    return 0;
  }

  uint32_t GetItem(int32_t, uint32_t item, IVexoSerializable* value) override {
    ++m_queries[item];
    if (const auto failure = m_failures.find(item); failure != m_failures.end()) {
      return failure->second;
    }
    const auto found = m_values.find(item);
    if (found == m_values.end()) {
      return 0x80000406;
    }
    value->CopyFrom(found->second.get());
    return 0;
  }

 private:
  void SetObject(uint32_t item, VexoPtr<IVexoSerializable> value) {
    m_values[item] = std::move(value);
    m_failures.erase(item);
  }

  std::map<uint32_t, VexoPtr<IVexoSerializable>> m_values;
  std::map<uint32_t, uint32_t> m_failures;
  std::map<uint32_t, int> m_queries;
  std::vector<std::pair<int32_t, uint32_t>> m_queryLog;
};

// The host: its subscription accepts every listener; its store is the fake.
class ManagerHost final : public Vexo::VexoObject<ManagerHost, IConfigSubscription> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IConfigSubscription>>;

  explicit ManagerHost(ItemStore* store) : m_store(store) {}

  uint32_t QueryInterface(VexoIID id, void** out) override {
    if (id == IConfigTransport::kIid) {
      return m_store->QueryInterface(id, out);
    }
    return VexoObject::QueryInterface(id, out);
  }
  uint32_t SubscribeConfigurable(IConfigurable*) override { return 0; }
  uint32_t UnsubscribeConfigurable(IConfigurable*) override { return 0; }
  uint32_t Subscribe(IItemConfigConcerned*) override { return 0; }
  uint32_t Unsubscribe(IItemConfigConcerned*) override { return 0; }

 private:
  VexoPtr<ItemStore> m_store;
};

// The core's initialisation store, when a test gives one.
class CoreWithInitStore final : public Vexo::ControllerCoreHooks {
 public:
  explicit CoreWithInitStore(IConfigurable* store) : m_store(store) {}
  VexoPtr<IConfigurable> GetInitConfigurationObject() override { return m_store; }

 private:
  VexoPtr<IConfigurable> m_store;
};

// A ready manager over `managerStore` published for the scope (none when
// null), and `initStore` as the core's initialisation store (none when null).
class ConfigManagerScope {
 public:
  ConfigManagerScope(ItemStore* managerStore, ItemStore* initStore = nullptr)
      : m_core(initStore) {
    m_previousHooks = Vexo::InstallControllerHooks({.core = &m_core});
    if (managerStore != nullptr) {
      const auto host = VexoPtr<ManagerHost>::Adopt(new ManagerHost(managerStore));
      m_manager = VexoPtr<CConfigMgrPLG>::Adopt(new CConfigMgrPLG(host.get()));
      m_manager->Refresh();
      Vexo::SetConfigManagerInstance(m_manager.get());
    }
  }
  ~ConfigManagerScope() {
    if (m_manager != nullptr) {
      Vexo::SetConfigManagerInstance(nullptr);
      m_manager->Finalize();
    }
    Vexo::InstallControllerHooks(m_previousHooks);
  }
  ConfigManagerScope(const ConfigManagerScope&) = delete;
  ConfigManagerScope& operator=(const ConfigManagerScope&) = delete;

  CConfigMgrPLG* Manager() { return m_manager.get(); }

 private:
  CoreWithInitStore m_core;
  Vexo::ControllerHookSet m_previousHooks;
  VexoPtr<CConfigMgrPLG> m_manager;
};

}  // namespace UtilTest
