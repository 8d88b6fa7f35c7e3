// The controller's services: what the initialisation installs is the core's
// adapter of each, and the finalisation's removal leaves none of them in
// place, so that nothing of a finalised library answers for another layer.
#include <gtest/gtest.h>

#include "controller/core/records/process_history_queries.h"
#include "controller/core/services/act_services_adapter.h"
#include "controller/core/services/antivirus_road_services_adapter.h"
#include "controller/core/services/controller_services.h"
#include "controller/core/services/data_control_manager_port_adapter.h"
#include "controller/core/services/data_control_port_adapter.h"
#include "controller/core/services/event_services_adapter.h"
#include "controller/core/services/log_seams_adapter.h"
#include "controller/core/services/operation_services_adapter.h"
#include "controller/events/event_services.h"
#include "controller/log/data_control_lines.h"
#include "controller/log/log_seams.h"
#include "controller/operations/act_services.h"
#include "controller/operations/antivirus_road_services.h"
#include "controller/operations/data_control_port.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/path_service_analysis.h"
#include "controller/rules/behaviour_hooks.h"
#include "controller/rules/data_control_manager.h"
#include "controller/util/channels/utility_hooks.h"
#include "controller/util/system/process_history_hooks.h"
#include "managers/controller_hooks.h"

namespace Vexo::Controller {
namespace {

// What `install` has in place, put back as it was.
template <typename Service>
Service Installed(Service (*install)(Service)) {
  const Service current = install(nullptr);
  install(current);
  return current;
}

ControllerHookSet InstalledHooks() {
  const ControllerHookSet current = InstallControllerHooks(ControllerHookSet{});
  InstallControllerHooks(current);
  return current;
}

// The library's own hooks, which the life cycle hands in, stood in for by
// the framework's defaults.
ControllerCoreHooks g_handedCoreHooks;
LogObjectHooks g_handedLogObjectHooks;

// Each service holds the core's adapter (installed) or nothing.
void ExpectServices(bool installed) {
  const auto adapter = [installed](auto* service) { return installed ? service : nullptr; };
  const ControllerHookSet hooks = InstalledHooks();
  EXPECT_EQ(hooks.core, adapter(&g_handedCoreHooks));
  EXPECT_EQ(hooks.logObject, adapter(&g_handedLogObjectHooks));
  EXPECT_EQ(hooks.utilities, adapter(static_cast<ControllerUtilityHooks*>(&TheUtilityLayerHooks())));
  EXPECT_EQ(hooks.behaviourObject, adapter(&TheBehaviourLayerHooks()));
  EXPECT_EQ(Installed(&InstallProcessHistoryHooks), adapter(&TheProcessHistoryHooksAdapter()));
  EXPECT_EQ(Installed(&InstallOperationServices), adapter(&TheOperationServicesAdapter()));
  EXPECT_EQ(Installed(&InstallActServices), adapter(&TheActServicesAdapter()));
  EXPECT_EQ(Installed(&InstallDataControlPort), adapter(&TheDataControlPortAdapter()));
  EXPECT_EQ(Installed(&InstallDataControlManagerPort), adapter(&TheDataControlManagerPortAdapter()));
  EXPECT_EQ(Installed(&InstallAgentPathServiceProvider), installed ? &AgentPathServiceProviderAdapter : nullptr);
  EXPECT_EQ(Installed(&InstallAntivirusRoadServices), adapter(&TheAntivirusRoadServicesAdapter()));
  EXPECT_EQ(Installed(&InstallEventServices), adapter(&TheEventServicesAdapter()));
  EXPECT_EQ(Installed(&InstallProcessSessionSources), adapter(&TheProcessSessionSourcesAdapter()));
  EXPECT_EQ(Installed(&InstallDataControlRecordAccess), adapter(&TheDataControlRecordAccessAdapter()));
  EXPECT_EQ(Installed(&InstallObjectTrustEvaluator), installed ? &ObjectTrustEvaluatorAdapter : nullptr);
  EXPECT_EQ(Installed(&InstallLogonSessionProbe), installed ? &LogonSessionProbeAdapter : nullptr);
}

TEST(ControllerServicesTest, TheRemovalTakesOffEveryServiceTheInstallationPutInPlace) {
  InstallControllerServices(g_handedCoreHooks, g_handedLogObjectHooks);
  InstallLogSeams();
  ExpectServices(true);
  RemoveLogSeams();
  RemoveControllerServices();
  ExpectServices(false);
}

}  // namespace
}  // namespace Vexo::Controller
