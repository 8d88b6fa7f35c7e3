#include "host/host_interface.h"

#include <shared_mutex>

namespace Vexo::Host {

void HostInterface::Install(const VexoIID& id, IVexoInterface* service) {
  std::lock_guard lock(m_mutex);
  for (auto& [installed, held] : m_services) {
    if (installed == id) {
      held = VexoPtr<IVexoInterface>(service);
      return;
    }
  }
  m_services.emplace_back(id, VexoPtr<IVexoInterface>(service));
}

void HostInterface::Withdraw(const VexoIID& id) {
  VexoPtr<IVexoInterface> released;  // released outside the lock
  std::lock_guard lock(m_mutex);
  for (auto it = m_services.begin(); it != m_services.end(); ++it) {
    if (it->first == id) {
      released = std::move(it->second);
      m_services.erase(it);
      return;
    }
  }
}

void HostInterface::WithdrawAll() {
  std::vector<std::pair<VexoIID, VexoPtr<IVexoInterface>>> released;
  std::lock_guard lock(m_mutex);
  released.swap(m_services);
}

uint32_t HostInterface::Release() {
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

uint32_t HostInterface::QueryInterface(VexoIID id, void** out) {
  {
    // The service answers under the shared hold: no count is taken on it
    // for the look-up alone, a line every caller would write. Install keeps
    // one row an id, so the scan ends at the first match.
    std::shared_lock lock(m_mutex);
    for (const auto& [installed, held] : m_services) {
      if (installed != id) continue;
      if (held == nullptr) break;
      if (out == nullptr) return VEXO_E_INVALIDARG;
      return held->QueryInterface(id, out);
    }
  }
  return m_base != nullptr ? m_base->QueryInterface(id, out) : VEXO_E_NOINTERFACE;
}

}  // namespace Vexo::Host
