// A host for tests that answers only the filter-configuration service, with
// the configurable it is given (none: the host offers no such service).
#pragma once

#include "controller/util/channels/filter_variable_channel.h"
#include "framework/vexo_interface.h"
#include "hostapi/configuration.h"

namespace UtilTest {

class FilterServiceHost final : public IVexoInterface {
 public:
  explicit FilterServiceHost(IConfigurable* service) : m_service(service) {}
  void AddRef() override {}
  uint32_t Release() override { return 1; }
  uint32_t QueryInterface(VexoIID id, void** out) override {
    if (!(id == Vexo::Controller::kHostFilterConfigServiceIid) || m_service == nullptr) return VEXO_E_NOINTERFACE;
    m_service->AddRef();
    *out = m_service;
    return VEXO_OK;
  }

 private:
  IConfigurable* m_service;
};

}  // namespace UtilTest
