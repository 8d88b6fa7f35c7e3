// The controller's part in the host filter's view of installers: the
// installer-service process whose id pair is published in
// "PROCESSES_INSTALLER_PIDS", and the extensions of the files an installer
// creates that the filter is to report ("MSI_CREATE_EXTENSION"), published
// once while protection is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Vexo::Controller {

struct InstallerPidFilter {
  std::atomic<uint64_t> installerProcess{0};  // 0: none registered
  std::atomic<bool> extensionsPublished{false};
  std::mutex extensionsLock;  // one publication or withdrawal at a time
};

// The process-wide filter state.
InstallerPidFilter& TheInstallerPidFilter();

// A new controller's state: no installer registered, nothing published.
// The library stays loaded across a finalisation, so a controller made
// again must not take the last one's installer or publication for its own.
void ResetInstallerPidFilter(InstallerPidFilter& filter);

// Clears "MSI_CREATE_EXTENSION" and sets each installer-created extension in
// order, unless they are published already.
void PublishMsiCreateExtensions(InstallerPidFilter& filter);
// Clears "MSI_CREATE_EXTENSION" when it was published.
void ClearMsiCreateExtensions(InstallerPidFilter& filter);

}  // namespace Vexo::Controller
