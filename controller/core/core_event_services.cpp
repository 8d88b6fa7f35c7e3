#include "controller/core/core_event_services.h"

#include "controller/core/controller_object.h"
#include "controller/core/library_state.h"
#include "controller/core/process_identity.h"
#include "controller/events/event_services.h"

namespace Vexo::Controller {
namespace {

class CoreEventServices final : public EventServices {
 public:
  ProcessUserEntry* AcquireProcessInfo(uint64_t processKey) override {
    COrlendaController* controller = ControllerLibrary().controller.get();
    return controller != nullptr ? static_cast<ProcessUserEntry*>(controller->AcquireProcessInfo(processKey))
                                 : nullptr;
  }

  void ReleaseProcessInfo(ProcessUserEntry* entry) override {
    if (entry == nullptr) return;
    ControllerLibraryState& library = ControllerLibrary();
    if (library.controller != nullptr) {
      library.controller->ReleaseProcessInfo(entry);
      return;
    }
    // An event that outlives the controller still gives its entry back to
    // where it came from.
    if (ChosenGeneration() == ControllerGeneration::R16) {
      ReleaseHostProcessInfo(entry);
    } else if (library.processUserCache != nullptr) {
      library.processUserCache->ReleaseEntry(&entry, false);
    }
  }

  bool UpdateProcessInfo(uint64_t processKey, Os::HANDLE token) override {
    COrlendaController* controller = ControllerLibrary().controller.get();
    return controller != nullptr && controller->UpdateProcessInfo(processKey, token);
  }

  // The host interface of the initialisation, through which the events
  // reach the host's process history.
  IVexoInterface* HostServiceProvider() override { return ControllerLibrary().host; }

  uint64_t ResolveProcessUid(uint64_t processId) override {
    // A process first met here gets its creation rebuilt and logged.
    return Controller::ResolveProcessUid(false, nullptr, processId);
  }

  void Housekeep(uint64_t processKey) override {
    if (COrlendaController* controller = ControllerLibrary().controller.get(); controller != nullptr) {
      controller->Housekeep(processKey);
    }
  }
};

CoreEventServices g_services;

}  // namespace

void InstallCoreEventServices() { InstallEventServices(&g_services); }

void RemoveCoreEventServices() { InstallEventServices(nullptr); }

}  // namespace Vexo::Controller
