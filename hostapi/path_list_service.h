// The host's path-list service: the folder lists the host keeps (each entry
// a folder in the host's own form, a four-character prefix and a
// two-character suffix around the folder, e.g. "\??\D:\Data\*").
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "hostapi/host_list.h"

class HostPathListService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{32AA7407-FE9E-207E-131D-477DC645E956}");

  // The list of `kind` (the caller releases it); false when the host has
  // none to give.
  virtual bool GetPathList(IHostList** list, uint32_t kind) = 0;

 protected:
  ~HostPathListService() = default;
};
