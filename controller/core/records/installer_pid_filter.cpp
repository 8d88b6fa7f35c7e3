/*
 * Holds the process-wide installer filter state. The MSI_CREATE_EXTENSION filter variable is
 * published and withdrawn under one lock, so the published flag always matches what the variable
 * holds.
 */
#include "controller/core/records/installer_pid_filter.h"

#include "controller/rules/monitoring_rules.h"
#include "controller/util/channels/filter_variable_channel.h"

namespace Vexo::Controller {
namespace {

constexpr char16_t kMsiCreateExtensionVariable[] = u"MSI_CREATE_EXTENSION";

}  // namespace

InstallerPidFilter& TheInstallerPidFilter() {
  // Made on the first call and shared by every later one.
  static InstallerPidFilter filter;
  return filter;
}

void ResetInstallerPidFilter(InstallerPidFilter& filter) {
  std::lock_guard hold(filter.extensionsLock);
  filter.installerProcess.store(0);
  filter.extensionsPublished.store(false);
}

void PublishMsiCreateExtensions(InstallerPidFilter& filter) {
  std::lock_guard hold(filter.extensionsLock);
  // The flag is checked under the lock, so concurrent callers publish only once. The clear keeps
  // values of an earlier publication from adding up.
  if (filter.extensionsPublished.load()) return;
  ClearFilterVariable(kMsiCreateExtensionVariable, kFilterValueText);
  for (const std::u16string& extension : MsiCreateExtensions()) {
    SetFilterVariableString(kMsiCreateExtensionVariable, extension);
  }
  filter.extensionsPublished.store(true);
}

void ClearMsiCreateExtensions(InstallerPidFilter& filter) {
  std::lock_guard hold(filter.extensionsLock);
  if (!filter.extensionsPublished.load()) return;
  ClearFilterVariable(kMsiCreateExtensionVariable, kFilterValueText);
  filter.extensionsPublished.store(false);
}

}  // namespace Vexo::Controller
