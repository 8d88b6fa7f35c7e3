// The host's filter-configuration service, as an IConfigurable: its SetItem
// of item 0x0200B003 carries one named filter variable (the message format
// is the sender's, see the filter-variable channel), and SetFilterState
// switches one of the filter's features on or off.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "hostapi/configuration.h"

class HostFilterConfigService : public IConfigurable {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{9455297C-41EC-48BB-965A-B497E218B9A3}");

  // Switches `feature` of the filter item `item` (0x0200B004) to `value`
  // (1 on, 0 off); the first two arguments are 0 in every call.
  virtual uint32_t SetFilterState(uint32_t reserved1, uint32_t reserved2, uint32_t item, uint32_t feature,
                                  uint32_t value) = 0;

 protected:
  ~HostFilterConfigService() = default;
};
