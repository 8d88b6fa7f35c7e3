/*
 * Keeps each feature switch the filter is asked to make, answering with the code set by
 * SetSwitchAnswer, while configuration-item calls go to FilterService.
 */
#include "host/filter_config_service.h"

namespace Vexo::Host {

VexoPtr<FilterConfigService> FilterConfigService::Create(std::shared_ptr<CallLog> log,
                                                         VexoPtr<FilterService> variables) {
  return VexoPtr<FilterConfigService>::Adopt(new FilterConfigService(std::move(log), std::move(variables)));
}

std::vector<FilterConfigService::Switch> FilterConfigService::Switches() const {
  std::lock_guard lock(m_mutex);
  return m_switches;
}

void FilterConfigService::SetSwitchAnswer(uint32_t code) {
  std::lock_guard lock(m_mutex);
  m_switchAnswer = code;
}

// Every call is logged first; the switch is kept only when the set answer succeeds, and that
// answer is returned either way.
uint32_t FilterConfigService::SetFilterState(uint32_t, uint32_t, uint32_t item, uint32_t feature, uint32_t value) {
  m_log->Record(HostCall{"HostFilterConfigService::SetFilterState", {item, feature, value}, {}, nullptr});
  std::lock_guard lock(m_mutex);
  if (Succeeded(m_switchAnswer)) {
    m_switches.push_back(Switch{item, feature, value});
  }
  return m_switchAnswer;
}

}  // namespace Vexo::Host
