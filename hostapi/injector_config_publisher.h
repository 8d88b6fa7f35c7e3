// The host's publisher of the hooking component's injector configuration:
// the behaviour-monitoring controller sets its document under an item id, or
// withdraws it.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

class InjectorConfigPublisher : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{4693FFCC-4A5E-1256-62A4-2CBA42ABDEFA}");

  // Sets the named item to the NUL-terminated narrow document; the publisher
  // copies it.
  virtual uint32_t SetItem(uint32_t item, const char* document) = 0;

  // Withdraws the named item.
  virtual uint32_t WithdrawItem(uint32_t item) = 0;

 protected:
  ~InjectorConfigPublisher() = default;
};
