// The host's configuration-object service: it makes the host-side
// configuration object of a component's object id, through which the
// component stores and reads its own items in the host's store (the
// delegate of a plug-in's configurable).
#pragma once

#include <cstdint>

#include "framework/vexo_factory.h"
#include "framework/vexo_interface.h"
#include "hostapi/configuration.h"

class HostConfigObjectService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{D2A56E92-34AF-9302-E013-6F92B0111A12}");

  // The host-side object of `objectId`, with one reference for the caller,
  // or null. `flag` is passed as each component states; `factory` is the
  // component's type factory, through which the host makes its value types.
  virtual IConfigurable* CreateConfigObject(uint32_t objectId, uint32_t flag, IVexoFactory* factory) = 0;

 protected:
  ~HostConfigObjectService() = default;
};
