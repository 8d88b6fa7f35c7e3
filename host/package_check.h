// The host's test of an installer package: the packages a scenario lets
// install answer true (paths compared ignoring case, a leading "\??\"
// ignored); every call is recorded as "IHostPackageCheck::IsInstallablePackage"
// with the path and the answer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/host_package_check.h"

namespace Vexo::Host {

class PackageCheck final : public Vexo::VexoObject<PackageCheck, IHostPackageCheck> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IHostPackageCheck>>;

  static VexoPtr<PackageCheck> Create(std::shared_ptr<CallLog> log);

  void AllowPackage(std::u16string path);

  uint32_t ReservedPackageOperation() override { return 0; }
  bool IsInstallablePackage(const char16_t* path) override;

 private:
  explicit PackageCheck(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~PackageCheck() override = default;

  std::shared_ptr<CallLog> m_log;
  std::mutex m_lock;
  std::vector<std::u16string> m_allowed;
};

}  // namespace Vexo::Host
