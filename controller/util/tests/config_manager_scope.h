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
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "managers/config_manager.h"
#include "managers/controller_hooks.h"

namespace UtilTest {

// The host's store of the manager and of the core's initialisation.
using ItemStore = FakeConfigStore;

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
  ConfigManagerScope(ItemStore* managerStore, ItemStore* initStore = nullptr) : m_core(initStore) {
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
