#include "ioa/controller/library_lifecycle.h"

#include <new>

#include "controller/util/channels/filter_variable_channel.h"
#include "managers/config_access.h"
#include "hostapi/signature_update.h"
#include "ioa/controller/analysis_requests.h"
#include "ioa/controller/config_items.h"
#include "ioa/controller/detection_config.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/ioa_config_manager.h"
#include "ioa/controller/ioa_controller.h"
#include "ioa/controller/ioa_controller_r16.h"
#include "ioa/controller/ioa_notification_manager.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/monitoring_rules.h"
#include "ioa/controller/process_history_access.h"

namespace Vexo::IoaController {

namespace {

const Os::TraceProvider& LibraryLifecycleTrace() { return ControllerTrace(); }

void TraceEntry(const char* name) {
  LibraryLifecycleTrace().Message(kTraceFlagExports, Os::kTraceLevelVerbose, kTraceExportEntry, "{} entered", name);
}

void TraceExit(const char* name, uint32_t result) {
  LibraryLifecycleTrace().Message(kTraceFlagExports, Os::kTraceLevelVerbose, kTraceExportExit, "{} left with {}", name,
                                  Os::Hex(result));
}

// The controller generation of the configured agent version.
VexoPtr<CIOAController> MakeController() {
  try {
    if (IsAgentVersionAtLeast320()) return CIOAControllerR16::Create();
    return CIOAControllerR15::Create();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

uint32_t InitializeLibrary(IVexoInterface* host, IConfigurable* store) {
  TraceEntry("CtrlInitialize");
  LibraryState& library = Library();
  library.stopping.store(false);
  library.host = host;
  library.store = store;
  // A library finalised earlier and initialised again takes calls again.
  library.inFlight.Reopen();
  library.agentAtLeast320.store(-1);
  // The process locale is the text module's fixed locale: nothing to make.

  library.processUserCache = std::make_unique<Controller::ProcessUserCache>(host);
  // The shared process utilities ask the host's process history.
  InstallProcessHistoryAccess();
  library.configManager = VexoPtr<CConfigMgrPLG>::Adopt(new CConfigMgrPLG(host, store));
  library.configManager->SetReady(true);
  library.notificationManager = VexoPtr<CNotifMgrPLG>::Adopt(new CNotifMgrPLG(host));
  library.notificationManager->SetReady(true);

  // The detection configuration is read only from agent version
  // 03.20.00.0000 on (and with both managers); below it, the leftovers of
  // an earlier update are deleted.
  if (library.configManager != nullptr && library.notificationManager != nullptr && IsAgentVersionAtLeast320()) {
    library.detectionConfig = std::make_unique<DetectionConfig>();
    library.detectionConfig->Load();
    library.notificationManager->SetInjectorIds(library.detectionConfig->CollectNotificationIds());
  } else {
    LibraryLifecycleTrace().Message(kTraceFlagDetectionConfig, Os::kTraceLevelInformation, kTraceDetectionConfig,
                                    "no detection configuration; leftover detection files are deleted");
    DeleteLeftoverDetectionFiles();
  }

  library.controller = MakeController();
  Controller::FilterVariableChannel::Open(host);

  uint32_t result = VEXO_E_BUFFER_TOO_SMALL;
  if (library.controller != nullptr) {
    library.enabled.store(library.configManager->ComputeEnabled());
    if (!library.controller->IsRuleSetReady() && library.controller->CreateEmptyRuleSet()) {
      library.controller->OnConfigItem(kItemRulesSwitchedOff);
      library.controller->OnConfigItem(kItemRuleSwitchR15);
    }
    result = VEXO_OK;
  } else {
    LibraryLifecycleTrace().Message(kTraceFlagExports, Os::kTraceLevelError, kTraceNoController,
                                    "no controller could be made");
  }

  library.analysis = AnalysisServiceHolder::Create();
  if (const uint32_t bound = library.analysis->Bind(host); Failed(bound)) {
    LibraryLifecycleTrace().Message(kTraceFlagExports, Os::kTraceLevelWarning, kTraceAnalysisRequest,
                                    "no analysis service: {}", Os::Hex(bound));
    library.analysis.reset();
  }
  if (Failed(result)) FinalizeLibrary();
  TraceExit("CtrlInitialize", result);
  return result;
}

void OnServiceInitEnd() {
  TraceEntry("CtrlOnServiceInitEnd");
  LibraryState& library = Library();
  library.stopping.store(false);
  library.services.Fetch(library.host);
  if (library.configManager != nullptr) library.configManager->OnServiceInitEnd();
  if (library.controller != nullptr) library.controller->Start();
  if (library.notificationManager != nullptr) library.notificationManager->Subscribe();
  // Fetched only now, so the configuration manager's start handling above
  // publishes nothing; the configuration is published once, below.
  library.services.injectorPublisher.QueryFrom(library.host);
  // The cache asks the host's canonizer for user tokens.
  if (library.processUserCache != nullptr) library.processUserCache->RefreshPathCanonizer();
  CreateMonitoringRules();
  // The injector configuration is published here only when a detection
  // configuration exists.
  if (library.detectionConfig != nullptr && library.services.injectorPublisher != nullptr) {
    bool on = false;
    PublishInjectorConfiguration(Succeeded(GetConfigBoolValue(library.store, 0, kItemIoaEnabled, &on)) && on);
  }
  TraceExit("CtrlOnServiceInitEnd", VEXO_OK);
}

uint32_t ProcessNotification(HostNotification* notification) {
  TraceEntry("CtrlProcessNotification");
  LibraryState& library = Library();
  if (!library.enabled.load()) {
    LibraryLifecycleTrace().Message(kTraceFlagExports, Os::kTraceLevelVerbose, kTraceNotificationDisabled,
                                    "notification ignored: the library is not enabled");
    return VEXO_OK;
  }
  uint32_t result = VEXO_OK;
  {
    InFlightCall call(library.inFlight);
    if (!call) {
      LibraryLifecycleTrace().Message(kTraceFlagExports, Os::kTraceLevelVerbose, kTraceNotificationRefused,
                                      "notification refused: the library is being finalised or is finalised");
    } else if (library.controller != nullptr) {
      result = library.controller->ProcessNotification(notification);
    }
  }
  TraceExit("CtrlProcessNotification", result);
  return result;
}

uint32_t UpdateSignatures(uint32_t kind, const void* data) {
  if (kind != kSignatureKindIoaRules) {
    LibraryLifecycleTrace().Message(kTraceFlagRules, Os::kTraceLevelInformation, kTraceSignatureKindIgnored,
                                    "signature update of kind {} ignored", kind);
    return VEXO_OK;
  }
  const auto* field = static_cast<const HostValueField*>(data);
  if (field == nullptr || field->type != kHostValueBytes || (field->data == nullptr && field->size != 0)) {
    LibraryLifecycleTrace().Message(kTraceFlagRules, Os::kTraceLevelError, kTraceSignatureDataRefused,
                                    "signature update refused: no byte block describes the stream");
    return VEXO_OK;
  }
  LibraryState& library = Library();
  InFlightCall call(library.inFlight);
  if (!call || library.controller == nullptr) return VEXO_OK;
  library.controller->ReloadSignatures(static_cast<const uint8_t*>(field->data), field->size);
  return VEXO_OK;
}

void OnServicePreStop() {
  TraceEntry("CtrlOnServicePreStop");
  LibraryState& library = Library();
  library.stopping.store(true);
  if (library.analysis != nullptr) library.analysis->MarkUnavailable();
  if (library.notificationManager != nullptr) library.notificationManager->UnsubscribeAndUnregister();
  if (library.controller != nullptr) library.controller->Stop();
  ClearRegistryRules();
  if (library.configManager != nullptr && library.configManager->IsReady()) library.configManager->Unregister();
  TraceExit("CtrlOnServicePreStop", VEXO_OK);
}

uint32_t FinalizeLibrary() {
  TraceEntry("CtrlFinalize");
  LibraryState& library = Library();
  library.stopping.store(true);
  // A call waiting for the analysis service is woken first, so that the
  // calls in flight end at once.
  if (library.analysis != nullptr) library.analysis->MarkUnavailable();
  // Nothing below is freed while a call can still reach it.
  library.inFlight.Close();

  // The controller goes first: a worker of the queued generation may still
  // be evaluating (no pre-stop came), and it reads the monitoring rules and
  // everything below. Its stop joins the worker whoever else still holds
  // the controller.
  if (library.controller != nullptr) {
    library.controller->Stop();
    library.controller->ReleaseRuleSet();
    library.controller = nullptr;
  }
  DestroyMonitoringRules();
  library.detectionConfig.reset();
  library.processUserCache.reset();
  if (library.notificationManager != nullptr) {
    library.notificationManager->SetReady(false);
    library.notificationManager = nullptr;
  }
  if (library.configManager != nullptr) {
    library.configManager->SetReady(false);
    library.configManager = nullptr;
  }
  Controller::FilterVariableChannel::Close();
  library.analysis.reset();
  // The host's services are given back too, so that the library holds
  // nothing of the host's once it is finalised.
  library.services.ReleaseAll();
  RemoveProcessHistoryAccess();
  library.agentAtLeast320.store(-1);
  // The host's interface and store are not the library's to keep: an export
  // called before the next initialisation finds them absent.
  library.host = nullptr;
  library.store = nullptr;

  TraceExit("CtrlFinalize", VEXO_OK);
  return VEXO_OK;
}

}  // namespace Vexo::IoaController
