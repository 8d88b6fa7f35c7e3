#include "monitor/host_service_set.h"

namespace Vexo::Monitor {

namespace {

constexpr VexoIID kFirstCompanion = Vexo::MakeIid("{62018D5E-4934-4732-DEA2-7EB2BFFE0777}");
constexpr VexoIID kThirdCompanion = Vexo::MakeIid("{B65B6DD8-4D5E-6E33-4B55-B3AC9BB54E96}");

// The host's answer for the id, or null when it refuses (also a success
// with a null pointer).
template <class T>
VexoPtr<T> Ask(IVexoInterface* host, const VexoIID& id) {
  VexoPtr<T> held;
  if (host == nullptr) return held;
  if (Vexo::Failed(host->QueryInterface(id, held.ReceiveVoid()))) return nullptr;
  return held;
}

}  // namespace

HostServiceSet::HostServiceSet(IVexoInterface* host)
    : m_first(Ask<IVexoInterface>(host, kFirstCompanion)),
      m_timers(Ask<HostTimerService>(host, HostTimerService::kIid)),
      m_third(Ask<IVexoInterface>(host, kThirdCompanion)) {}

}  // namespace Vexo::Monitor
