/*
 * Thin wrappers over two configuration sources, returning either status codes or caller defaults.
 * One source is a store the caller passes in; the other is the process's configuration manager,
 * which is used only when it exists and reports ready. For manager reads, an item the manager
 * reports as cached is answered from its cache, and any other item from the manager's store.
 * 64-bit reads and PublishConfigString always go straight to the manager's store. The store
 * readers turn a null store into VEXO_E_NOT_READY instead of calling through.
 */
#include "controller/rules/rules_config.h"

#include "framework/simple_serializable.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"

namespace Vexo::Controller {

namespace {

// Gives null both when there is no instance and when it is not ready, so every caller treats the
// two cases alike.
CConfigMgrPLG* ReadyManager() {
  CConfigMgrPLG* manager = ConfigManagerInstance();
  if (manager == nullptr || !manager->IsReady()) return nullptr;
  return manager;
}

}  // namespace

uint32_t ReadStoreBool(IConfigurable* store, uint32_t item, bool* out) {
  if (store == nullptr) return VEXO_E_NOT_READY;
  return GetConfigBoolValue(store, 0, item, out);
}

uint32_t ReadStoreUInt(IConfigurable* store, uint32_t item, uint32_t* out) {
  if (store == nullptr) return VEXO_E_NOT_READY;
  return GetConfigUIntValue(store, item, out);
}

uint32_t ReadStoreText(IConfigurable* store, uint32_t item, std::u16string* out) {
  if (store == nullptr) return VEXO_E_NOT_READY;
  return GetConfigStringValue(store, item, out);
}

uint32_t ReadStoreStringList(IConfigurable* store, uint32_t item, std::vector<std::u16string>* out) {
  if (store == nullptr) return VEXO_E_NOT_READY;
  return GetConfigStringListValue(store, item, out);
}

IConfigurable* ReadyManagerStore() {
  CConfigMgrPLG* manager = ReadyManager();
  return manager == nullptr ? nullptr : manager->Store();
}

uint32_t ReadManagerBoolStatus(uint32_t item, bool* out) {
  CConfigMgrPLG* manager = ReadyManager();
  if (manager == nullptr) return VEXO_E_NOT_READY;
  // IsCached is decided per item without touching the instance. A cached item's status is returned
  // as it is, even a failure, with no fallback to the store.
  if (CConfigMgrPLG::IsCached(item)) return manager->GetCachedBool(item, out);
  if (manager->Store() == nullptr) return VEXO_E_NOT_READY;
  return GetConfigBoolValue(manager->Store(), 0, item, out);
}

bool ReadManagerBool(uint32_t item, bool defaultValue) {
  bool value = defaultValue;
  // Any failed status, including not-ready, gives the default rather than whatever the read left
  // in value.
  if (Failed(ReadManagerBoolStatus(item, &value))) return defaultValue;
  return value;
}

uint32_t ReadManagerUInt(uint32_t item, uint32_t defaultValue) {
  CConfigMgrPLG* manager = ReadyManager();
  if (manager == nullptr) return defaultValue;
  uint32_t value = defaultValue;
  // code starts as not-ready, so a ready manager with no store answers a non-cached item with the
  // default.
  uint32_t code = VEXO_E_NOT_READY;
  if (CConfigMgrPLG::IsCached(item)) {
    code = manager->GetCachedUInt(item, &value);
  } else if (manager->Store() != nullptr) {
    code = GetConfigUIntValue(manager->Store(), item, &value);
  }
  return Failed(code) ? defaultValue : value;
}

// There is no cache path here: the value comes only from the store, or the default is used.
int64_t ReadManagerInt64(uint32_t item, int64_t defaultValue) {
  IConfigurable* store = ReadyManagerStore();
  if (store == nullptr) return defaultValue;
  int64_t value = defaultValue;
  return Failed(GetConfigInt64(store, item, &value)) ? defaultValue : value;
}

std::u16string ReadManagerString(uint32_t item, const std::u16string& defaultValue) {
  CConfigMgrPLG* manager = ReadyManager();
  if (manager == nullptr) return defaultValue;
  // value starts empty rather than as the default, but a failed code still returns defaultValue.
  std::u16string value;
  uint32_t code = VEXO_E_NOT_READY;
  if (CConfigMgrPLG::IsCached(item)) {
    code = manager->GetCachedString(item, &value);
  } else if (manager->Store() != nullptr) {
    code = GetConfigStringValue(manager->Store(), item, &value);
  }
  return Failed(code) ? defaultValue : value;
}

uint32_t PublishConfigString(uint32_t item, const std::u16string& text) {
  IConfigurable* store = ReadyManagerStore();
  if (store == nullptr) return VEXO_E_NOT_READY;
  // The text is wrapped in a serializable held by value for the length of the call. SetItem gets
  // its raw pointer, and SetItem's status is returned unchanged.
  auto value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<std::u16string>(text));
  return store->SetItem(0, 0, item, value.get(), 0);
}

}  // namespace Vexo::Controller
