/*
 * Answers the operations' service queries from the controller library's state, read afresh on
 * every call, so a time service, store or configuration manager that is replaced or removed shows
 * up at once. A single function-local instance is installed and removed with a null install.
 */
#include "controller/core/core_operation_services.h"

#include "controller/core/event_kind_mapping.h"
#include "controller/core/library_state.h"
#include "controller/operations/operation_services.h"

namespace Vexo::Controller {
namespace {

class CoreOperationServices final : public OperationServices {
 public:
  HostTimeService* TimeService() override { return ControllerLibrary().timeService.load(); }
  // True only for the R16 generation; every other chosen generation counts as older.
  bool IsNewerGeneration() override { return ChosenGeneration() == ControllerGeneration::R16; }
  IConfigurable* Configuration() override { return ControllerLibrary().store; }
  CConfigMgrPLG* ConfigManager() override { return ControllerLibrary().configManager.get(); }
  bool IsImportantEventKind(uint32_t kind) override { return IsImportantKind(kind); }
};

CoreOperationServices& TheCoreOperationServices() {
  static CoreOperationServices services;
  return services;
}

}  // namespace

void InstallCoreOperationServices() { InstallOperationServices(&TheCoreOperationServices()); }

void RemoveCoreOperationServices() { InstallOperationServices(nullptr); }

}  // namespace Vexo::Controller
