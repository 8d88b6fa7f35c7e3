// The host's configuration-object service: it makes the host-side
// configuration object of a component's object id over the host's store
// (ConfigService). The object stores what is applied to it and reads items
// back from the store; a write with scope -2 (every layer) lands in layer 0,
// where the component's own reads look.
//
// Calls are recorded as "HostConfigObjectService::CreateConfigObject"
// (object id, flag), "HostConfigObject::ApplyItem" (context, scope, item,
// the layer written) and "HostConfigObject::GetItem" (scope, item).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/config_service.h"
#include "hostapi/config_object_service.h"

namespace Vexo::Host {

// The scope that names every configuration layer in writes.
inline constexpr int32_t kEveryScope = -2;

class ConfigObjectService final : public Vexo::VexoObject<ConfigObjectService, HostConfigObjectService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostConfigObjectService>>;

  static VexoPtr<ConfigObjectService> Create(std::shared_ptr<CallLog> log, VexoPtr<ConfigService> store);

  // CreateConfigObject answers null from now on.
  void SetRefuseCreate(bool refuse);

  IConfigurable* CreateConfigObject(uint32_t objectId, uint32_t flag, IVexoFactory* factory) override;

 private:
  ConfigObjectService(std::shared_ptr<CallLog> log, VexoPtr<ConfigService> store)
      : m_log(std::move(log)), m_store(std::move(store)) {}
  ~ConfigObjectService() override = default;

  std::shared_ptr<CallLog> m_log;
  VexoPtr<ConfigService> m_store;
  std::mutex m_mutex;
  bool m_refuseCreate = false;
};

}  // namespace Vexo::Host
