// The host's URL check service: whether a URL is one the host's URL lists
// name.
#pragma once

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

class UrlCheckService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{C431A876-4FB1-6C18-1BFE-5AB300AB19E9}");

  // True when the URL (NUL-terminated UTF-16) matches the host's lists.
  virtual bool CheckUrl(const char16_t* url) = 0;

 protected:
  ~UrlCheckService() = default;
};
