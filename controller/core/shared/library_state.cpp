/*
 * Hands out the single process-wide library state as a function-local static. Each of the two
 * swappable host services sits behind its own mutex, so a caller gets a counted reference while
 * another thread replaces it. The controller generation is decided from the configured agent
 * version on first use and then cached in an atomic.
 */
#include "controller/core/shared/library_state.h"

#include "controller/util/config/agent_version.h"

namespace Vexo::Controller {

ControllerLibraryState& ControllerLibrary() {
  static ControllerLibraryState state;
  return state;
}

VexoPtr<HostProcessInfoService> HeldProcessInfoService() {
  ControllerLibraryState& library = ControllerLibrary();
  std::lock_guard hold(library.processInfoLock);
  return library.processInfoService;
}

void HoldProcessInfoService(VexoPtr<HostProcessInfoService> service) {
  ControllerLibraryState& library = ControllerLibrary();
  // The old reference goes outside the lock.
  {
    std::lock_guard hold(library.processInfoLock);
    library.processInfoService.swap(service);
  }
}

VexoPtr<IVexoInterface> HeldNotificationObjectService() {
  ControllerLibraryState& library = ControllerLibrary();
  std::lock_guard hold(library.notificationObjectLock);
  return library.notificationObjectService;
}

void HoldNotificationObjectService(VexoPtr<IVexoInterface> service) {
  ControllerLibraryState& library = ControllerLibrary();
  // The old reference goes outside the lock.
  {
    std::lock_guard hold(library.notificationObjectLock);
    library.notificationObjectService.swap(service);
  }
}

ControllerGeneration ChosenGeneration() {
  ControllerLibraryState& library = ControllerLibrary();
  const int32_t chosen = library.generation.load();
  if (chosen != static_cast<int32_t>(ControllerGeneration::Undecided)) {
    return static_cast<ControllerGeneration>(chosen);
  }
  // Without a configuration manager the answer is R15 but is not stored, so a call made after a
  // manager exists still reads the version.
  if (library.configManager == nullptr) return ControllerGeneration::R15;
  // For example, a configured version of 03.21.00.0001 is at least 03.20.00.0000 and gives R16;
  // 03.19.00.0000 gives R15.
  const ControllerGeneration generation =
      IsAgentVersionAtLeast(u"03.20.00.0000", library.configManager->Store(), kAgentVersionItem)
          ? ControllerGeneration::R16
          : ControllerGeneration::R15;
  // A plain load followed by a store, not a compare-exchange: first callers running at once each
  // read the version, and the last store wins.
  library.generation.store(static_cast<int32_t>(generation));
  return generation;
}

}  // namespace Vexo::Controller
