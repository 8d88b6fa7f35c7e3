#include "host/package_check.h"

#include <algorithm>

#include "platform/text/text.h"

namespace Vexo::Host {
namespace {

std::u16string_view PackageCheckBarePath(std::u16string_view path) {
  return path.starts_with(u"\\??\\") ? path.substr(4) : path;
}

}  // namespace

VexoPtr<PackageCheck> PackageCheck::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<PackageCheck>::Adopt(new PackageCheck(std::move(log)));
}

void PackageCheck::AllowPackage(std::u16string path) {
  std::lock_guard hold(m_lock);
  m_allowed.push_back(std::move(path));
}

bool PackageCheck::IsInstallablePackage(const char16_t* path) {
  // A null path is treated as empty.
  const std::u16string_view asked = PackageCheckBarePath(path != nullptr ? path : u"");
  bool allowed = false;
  {
    std::lock_guard hold(m_lock);
    allowed = std::any_of(m_allowed.begin(), m_allowed.end(), [&](const std::u16string& entry) {
      return Text::CompareNoCase(PackageCheckBarePath(entry), asked) == 0;
    });
  }
  // The lock is already released here, so the log is written outside it.
  m_log->Record(HostCall{"IHostPackageCheck::IsInstallablePackage", {allowed ? 1 : 0}, std::u16string(asked), nullptr});
  return allowed;
}

}  // namespace Vexo::Host
