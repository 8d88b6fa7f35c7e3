// The IOA controller's configuration manager (CConfigMgrPLG): registers the
// controller with the host's configuration subscription for seven items and
// routes each change to the part of the library it concerns. It keeps no
// cache: every value is read from the host's store or transport when it is
// needed. Also the two configuration-derived answers the library uses: the
// agent-version gate and the controller mode.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "hostapi/service_events.h"

namespace Vexo::IoaController {

class CConfigMgrPLG final : public Vexo::VexoObject<CConfigMgrPLG, IItemConfigConcerned, IVexoServiceEvents> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IItemConfigConcerned>, Vexo::InterfaceEntry<IVexoServiceEvents>>;

  static constexpr uint32_t kObjectId = 0x01016100;

  // Asks the host for its subscription and transport (each null when it
  // does not answer) and keeps the store with a reference. Not ready.
  CConfigMgrPLG(IVexoInterface* host, IConfigurable* store);

  void SetReady(bool ready) { m_ready.store(ready); }
  bool IsReady() const { return m_ready.load(); }

  IConfigurable* Store() const { return m_store.get(); }
  // The host's transport with a new reference; null when there is none.
  VexoPtr<IConfigurable> Transport() const;

  // Whether the library is enabled: item 0x01016002 reads true from the
  // store and item 0x01012001, read through the transport, is not empty.
  bool ComputeEnabled() const;

  // Withdraws the registration from the host's subscription.
  void Unregister();

  // IItemConfigConcerned
  uint32_t GetObjectId() override { return kObjectId; }
  uint32_t RegisterItems(IdRegistrar* registrar) override;
  // Routes a change at scope 0 or -2 while ready; always 0.
  uint32_t OnItemChanged(int32_t scope, uint32_t item, IVexoSerializable* value) override;

  // IVexoServiceEvents: registration and the start-time item handling; at
  // pre-stop, the registration is withdrawn.
  void OnServiceInitEnd() override;
  void OnServicePreStop() override;

 private:
  ~CConfigMgrPLG() override = default;

  void StartServiceHandling();
  void RouteChange(uint32_t item);
  void OnIoaEnabledChanged();
  void TraceStep(const char* step) const;

  VexoPtr<IConfigSubscription> m_subscription;
  VexoPtr<IConfigTransport> m_transport;
  VexoPtr<IConfigurable> m_store;
  std::atomic<bool> m_ready{false};
};

// Whether the configured agent version is at or above "03.20.00.0000":
// false while the library's manager is absent or not ready; otherwise
// decided on the first call (the version item through the transport,
// compared unit by unit) and kept until the library is finalised.
bool IsAgentVersionAtLeast320();

// 2 when item 0x0101600A reads true from the store, plus 1 when item
// 0x0101600B does; 0 without a ready manager with a store. Read at every call.
uint32_t GetControllerMode();

}  // namespace Vexo::IoaController
