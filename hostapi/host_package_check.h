// The host's test of an installer package the installer service opens: a
// true answer lets the controller mark the installing process as an
// installer in the process history. Asked while the thread impersonates the
// installing process's user.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

class IHostPackageCheck : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{854754E0-4984-F00B-E89D-8F1F934A259A}");
  virtual uint32_t ReservedPackageOperation() = 0;
  // Whether the package at `path` is one the host lets install.
  virtual bool IsInstallablePackage(const char16_t* path) = 0;

 protected:
  ~IHostPackageCheck() = default;
};
