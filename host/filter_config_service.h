// The filter-configuration service as the host offers it under its id: the
// named filter variables are handed to FilterService (which decodes and keeps
// them), and the switches of the filter's features are kept and recorded here
// as "HostFilterConfigService::SetFilterState" (item, feature, value).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/filter_service.h"
#include "hostapi/filter_config_service.h"

namespace Vexo::Host {

class FilterConfigService final : public Vexo::VexoObject<FilterConfigService, HostFilterConfigService> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<HostFilterConfigService>, Vexo::InterfaceEntry<IConfigurable>>;

  static VexoPtr<FilterConfigService> Create(std::shared_ptr<CallLog> log, VexoPtr<FilterService> variables);

  struct Switch {
    uint32_t item = 0;
    uint32_t feature = 0;
    uint32_t value = 0;
    bool operator==(const Switch&) const = default;
  };
  std::vector<Switch> Switches() const;
  // The answer of the following switches (negative: refused, nothing kept).
  void SetSwitchAnswer(uint32_t code);

  uint32_t SetFilterState(uint32_t reserved1, uint32_t reserved2, uint32_t item, uint32_t feature,
                          uint32_t value) override;

  // IConfigurable: passed to the variables.
  uint32_t GetObjectId() override { return m_variables->GetObjectId(); }
  uint32_t EnumerateItems(IdRegistrar* registrar) override { return m_variables->EnumerateItems(registrar); }
  uint32_t SetItem(uint32_t reserved, int32_t scope, uint32_t item, IVexoSerializable* value, uint32_t flags) override {
    return m_variables->SetItem(reserved, scope, item, value, flags);
  }
  uint32_t QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) override {
    return m_variables->QueryItems(scope, item, creator, results);
  }
  uint32_t ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) override {
    return m_variables->ApplyItem(context, scope, item, value);
  }
  uint32_t GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) override {
    return m_variables->GetItem(scope, item, value);
  }

 private:
  FilterConfigService(std::shared_ptr<CallLog> log, VexoPtr<FilterService> variables)
      : m_log(std::move(log)), m_variables(std::move(variables)) {}
  ~FilterConfigService() override = default;

  std::shared_ptr<CallLog> m_log;
  VexoPtr<FilterService> m_variables;
  mutable std::mutex m_mutex;
  std::vector<Switch> m_switches;
  uint32_t m_switchAnswer = 0;
};

}  // namespace Vexo::Host
