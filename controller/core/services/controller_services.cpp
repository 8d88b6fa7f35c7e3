/*
 * Puts the controller's service adapters in place and takes them off again.
 * InstallControllerServices installs the framework hook set first, then each layer's adapter.
 * RemoveControllerServices undoes them in reverse, installing null or an empty hook set, and
 * forgets the content-scan records between the manager port and the data-control port. The log
 * seams are a separate pair around the log object's life, also removed in reverse.
 */
#include "controller/core/services/controller_services.h"

#include "controller/core/records/process_history_queries.h"
#include "controller/core/services/act_services_adapter.h"
#include "controller/core/services/antivirus_road_services_adapter.h"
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

void InstallControllerServices(ControllerCoreHooks& core, LogObjectHooks& logObject) {
  // The set bundles the two hooks handed in with the utility and behaviour layers' own.
  ControllerHookSet hooks;
  hooks.core = &core;
  hooks.logObject = &logObject;
  hooks.utilities = &TheUtilityLayerHooks();
  hooks.behaviourObject = &TheBehaviourLayerHooks();
  InstallControllerHooks(hooks);
  InstallProcessHistoryHooks(&TheProcessHistoryHooksAdapter());
  InstallOperationServices(&TheOperationServicesAdapter());
  InstallActServices(&TheActServicesAdapter());
  InstallDataControlPort(&TheDataControlPortAdapter());
  InstallDataControlManagerPort(&TheDataControlManagerPortAdapter());
  // The path service provider is a plain function rather than an adapter object.
  InstallAgentPathServiceProvider(&AgentPathServiceProviderAdapter);
  InstallAntivirusRoadServices(&TheAntivirusRoadServicesAdapter());
  InstallEventServices(&TheEventServicesAdapter());
}

void RemoveControllerServices() {
  // Each service goes before the ones installed ahead of it, so nothing removed first is still
  // reached by one left in place.
  InstallEventServices(nullptr);
  InstallAntivirusRoadServices(nullptr);
  InstallAgentPathServiceProvider(nullptr);
  InstallDataControlManagerPort(nullptr);
  // No scan runs any more: the records the host wrote its reports into go.
  ForgetContentScanRecords();
  // The data-control port comes off only after the scan records are gone.
  InstallDataControlPort(nullptr);
  InstallActServices(nullptr);
  InstallOperationServices(nullptr);
  InstallProcessHistoryHooks(nullptr);
  // An empty hook set takes the framework hooks off last, as they were installed first.
  InstallControllerHooks(ControllerHookSet{});
}

void InstallLogSeams() {
  // Installed as process sessions, record access, trust evaluator and logon probe; RemoveLogSeams
  // takes them off in the opposite order.
  InstallProcessSessionSources(&TheProcessSessionSourcesAdapter());
  InstallDataControlRecordAccess(&TheDataControlRecordAccessAdapter());
  InstallObjectTrustEvaluator(&ObjectTrustEvaluatorAdapter);
  InstallLogonSessionProbe(&LogonSessionProbeAdapter);
}

// Lines written afterwards carry the events' own values.
void RemoveLogSeams() {
  InstallLogonSessionProbe(nullptr);
  InstallObjectTrustEvaluator(nullptr);
  InstallDataControlRecordAccess(nullptr);
  InstallProcessSessionSources(nullptr);
}

}  // namespace Vexo::Controller
