// The host interface handed to the components: it answers QueryInterface for
// each installed service id with that service, the way the agent host offers
// its services by interface id. A service can be withheld to test a host
// that does not answer. An interface made over another answers the ids
// installed in it itself and every other id as the other does (one
// deliverable's view of the host, with a service of its own shape).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/sharded_shared_mutex.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"

namespace Vexo::Host {

class HostInterface final : public IVexoInterface {
 public:
  static VexoPtr<HostInterface> Create() { return VexoPtr<HostInterface>::Adopt(new HostInterface()); }
  static VexoPtr<HostInterface> CreateOver(VexoPtr<HostInterface> base) {
    auto view = VexoPtr<HostInterface>::Adopt(new HostInterface());
    view->m_base = std::move(base);
    return view;
  }

  // Answers `id` with the service (asked through its own QueryInterface).
  void Install(const VexoIID& id, IVexoInterface* service);
  // Stops answering `id`.
  void Withdraw(const VexoIID& id);
  // Releases every installed service (of this interface, not of its base).
  void WithdrawAll();

  void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release() override;
  // Unknown id 0x80000103 (out untouched), null out 0x80000101, else the
  // service's own answer.
  uint32_t QueryInterface(VexoIID id, void** out) override;

 private:
  HostInterface() = default;
  ~HostInterface() = default;

  std::atomic<uint32_t> m_refCount{1};
  // Read by every query of the host's threads, changed when a service is
  // installed or withdrawn.
  ShardedSharedMutex m_mutex;
  std::vector<std::pair<VexoIID, VexoPtr<IVexoInterface>>> m_services;
  VexoPtr<HostInterface> m_base;  // answers the ids not installed here
};

}  // namespace Vexo::Host
