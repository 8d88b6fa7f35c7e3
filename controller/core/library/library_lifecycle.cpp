#include "controller/core/library/library_lifecycle.h"

#include <cstdlib>
#include <new>
#include <string>

#include "controller/core/queues/antivirus_lists.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/services/controller_services.h"
#include "controller/core/monitors/critical_software_search.h"
#include "controller/core/services/data_control_manager_port_adapter.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/core/dispatch/event_writing_handlers.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/monitors/network_attack_tracker.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/records/record_tables.h"
#include "controller/core/monitors/registry_watcher.h"
#include "controller/core/analysis/send_file_callback.h"
#include "controller/core/monitors/status_worker.h"
#include "controller/core/analysis/version_rules.h"
#include "controller/core/queues/work_queue.h"
#include "controller/log/event_log_map.h"
#include "controller/log/report_lines.h"
#include "controller/rules/behaviour_hooks.h"
#include "controller/rules/detection_settings.h"
#include "controller/rules/lineage_process.h"
#include "controller/util/config/agent_version.h"
#include "controller/util/channels/device_type_filter.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/channels/locked_id_text_map.h"
#include "controller/util/channels/name_counts.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/common/uid_filter.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/decanonicalization.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_ids.h"
#include "framework/vexo_result.h"
#include "hostapi/detection_report_sink.h"
#include "hostapi/notification_object_service.h"
#include "hostapi/path_canonizer.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// Items the life cycle reads.
constexpr uint32_t kItemCustomerId = 0x01012001;
constexpr uint32_t kItemSentEventSection = 0x01016002;
constexpr uint32_t kItemDataControlAnalysed = 0x03085007;
constexpr uint32_t kItemDataControlReloadPending = 0x0101202C;

// The data-control reload clears these bits of the upper half of the records'
// flag words: the stored-text mark and the second-analysis mark.
constexpr uint32_t kDataControlReloadMaskHigh = 0x04400000;

// The finalisation waits this long at most for send-file callbacks.
constexpr uint32_t kSendFileCallbackWaitMs = 10000;
// The stop waits this long at most for the calls in flight to leave.
constexpr uint64_t kStopCallWaitMs = 5000;
// The host's analysis service answers the acts of the stop's drain for as
// long as a queue's stop waits for its worker.
constexpr uint32_t kStopDrainAnalysisMs = kQueueStopWaitMs;

constexpr uint32_t kResponseAllow = 4;
constexpr uint32_t kResponseNotStarted = 2;

// The empty text answered when there is no configuration string.
constexpr char16_t kEmptyText[] = u"";

const Os::TraceProvider& Trace() { return CoreTrace(); }

void TraceEntry(const char* name) {
  Trace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kCoreTraceExportEntry, "{} entered", name);
}

void TraceExit(const char* name, uint32_t result) {
  Trace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kCoreTraceExportExit, "{} left with {}", name,
                  Os::Hex(result));
}

bool IsR16() { return ChosenGeneration() == ControllerGeneration::R16; }

// The configuration manager's store ("the configuration service"), or null.
IConfigurable* ConfigService() {
  ControllerLibraryState& library = ControllerLibrary();
  return library.configManager != nullptr ? library.configManager->Store() : nullptr;
}

template <typename T>
std::unique_ptr<T> MakeOrNothing(const char* name) {
  return std::unique_ptr<T>(new (std::nothrow) T(name));
}

// The network-activity tracker, or none when memory is short.
std::unique_ptr<NetworkActivityTracker> MakeNetworkActivityTracker() {
  try {
    return std::make_unique<NetworkActivityTracker>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The critical-software search over the library's services, or none when
// memory is short. Its thread starts with the agent and stops with the
// library.
std::unique_ptr<CriticalSoftwareSearch> MakeCriticalSoftwareSearch() {
  CriticalSoftwareSearchServices services;
  services.configuration = [] { return ConfigService(); };
  services.log = [] { return TheLogObject(); };
  services.timeServicePresent = [] { return ControllerLibrary().timeService.load() != nullptr; };
  services.logSink = [](uint32_t* version) -> AgentLogInterface* {
    const AgentInterfaceTable* table = ControllerLibrary().agentInterfaces.get();
    if (table == nullptr) return nullptr;
    *version = table->logSinkVersion;
    return table->logSink;
  };
  services.clearNameCounts = [] { TheNameCounts().ClearAllNames(); };
  return std::unique_ptr<CriticalSoftwareSearch>(new (std::nothrow) CriticalSoftwareSearch(std::move(services)));
}

// The tracker leaves the acts' and writers' reach, its flusher writes every
// table and ends, and it is freed.
void StopNetworkActivityTracker(ControllerLibraryState& library) {
  if (library.networkActivity == nullptr) return;
  InstallNetworkActivityTracker(nullptr);
  library.networkActivity->SignalStop();
  library.networkActivity.reset();
}

// Asks the host for the interface of `iid` into `holder`; answers whether it
// was given.
bool QueryHost(IVexoInterface* host, const VexoIID& iid, VexoPtr<IVexoInterface>& holder) {
  holder = nullptr;
  if (host == nullptr) return false;
  IVexoInterface* given = nullptr;
  if (Failed(host->QueryInterface(iid, reinterpret_cast<void**>(&given))) || given == nullptr) return false;
  holder = VexoPtr<IVexoInterface>::Adopt(given);
  return true;
}

// The framework's seams into the core and the log object's configuration
// service, installed for the library's life.
class CoreLayerHooks final : public ControllerCoreHooks, public LogObjectHooks {
 public:
  bool ControllerExists() override { return ControllerLibrary().controller != nullptr; }
  void OnControllerConfigChanged(int32_t scope, uint32_t item) override {
    if (ControllerLibrary().controller != nullptr) {
      ControllerLibrary().controller->OnConfigChanged(static_cast<uint32_t>(scope), item);
    }
  }
  int32_t OLCtrlProcessNotification(HostNotification* notification) override {
    return ProcessNotification(notification);
  }
  VexoPtr<IConfigurable> GetInitConfigurationObject() override {
    return VexoPtr<IConfigurable>(ControllerLibrary().store);
  }
  // Data control switched off: its two queues are emptied.
  void FlushOpQueue(std::u16string_view queueName) override { FlushDataControlQueue(queueName); }
  // A configuration change of the host's holds a call reference while it
  // runs: the stop and the finalisation free nothing under it, and refuse it
  // once they have begun.
  bool EnterHostCallback() override { return ControllerLibrary().calls.TryEnter(); }
  void LeaveHostCallback() override { ControllerLibrary().calls.Leave(); }

  VexoPtr<IConfigurable> GetConfigService() override { return VexoPtr<IConfigurable>(ConfigService()); }
  IConfigurable* ConfigServiceForReads() override { return ConfigService(); }
  bool LogObjectExists() override { return ControllerLibrary().logObject != nullptr; }
  void StoreReportTime(uint64_t time) override { Vexo::Controller::StoreReportTime(time); }
};

CoreLayerHooks& TheCoreLayerHooks() {
  static CoreLayerHooks hooks;
  return hooks;
}

// With protection on and the data-control switch of the store on, data
// control reads its configuration and warms up its analysis.
void WarmUpDataControl(IConfigurable* store) {
  ControllerLibraryState& library = ControllerLibrary();
  bool dataControlOn = false;
  if (GetConfigBoolOr(kItemProtectionEnabled, false) && store != nullptr &&
      Succeeded(GetConfigBoolValue(store, 0, kItemDataControlEnabled, &dataControlOn)) && dataControlOn &&
      library.dataControl != nullptr) {
    library.dataControl->WarmUpConfidentialAnalysis();
    library.dataControl->ReadDataControlConfiguration();
  }
}

bool CustomerIdIsSet(IConfigurable* store) {
  std::u16string customerId;
  return store != nullptr && Succeeded(GetConfigStringValue(store, kItemCustomerId, &customerId)) &&
         !customerId.empty();
}

void SetResponse(HostNotification* notification, uint32_t value) {
  HostValueField field{kHostValueNumber32, sizeof(value), &value};
  notification->SetValue(u"Response", &field);
}

}  // namespace

ControllerCoreHooks& LibraryCoreHooks() { return TheCoreLayerHooks(); }

LogObjectHooks& LibraryLogObjectHooks() { return TheCoreLayerHooks(); }

int32_t InitializeLibrary(IVexoInterface* host, IConfigurable* store) {
  RegisterCoreTrace();
  TraceEntry("OLCtrlInitialize");
  ControllerLibrary().stopping.store(false);
  TheOwnProcessUidLookup().Rearm();
  // Calls are taken again after an earlier finalisation (a failed
  // initialisation finalises too), or every later notification would be
  // refused.
  ControllerLibrary().calls.Reopen();
  ControllerLibrary().lateCalls.Reopen();
  ControllerLibrary().sendFileResults.Reopen();
  // Every object the service start starts is made anew here, so the next
  // service start starts them again: after a finalisation the dispatch map,
  // the managers' subscriptions and the canonizer's engine are gone with
  // their objects.
  ControllerLibrary().firstServiceStart.store(true);
  const int32_t result = InitializeController(host, store);
  if (result < 0) FinalizeLibrary();
  TraceExit("OLCtrlInitialize", static_cast<uint32_t>(result));
  return result;
}

int32_t InitializeController(IVexoInterface* host, IConfigurable* store) {
  ControllerLibraryState& library = ControllerLibrary();
  std::srand(static_cast<unsigned>(Os::SystemUnixTime()));
  // The process locale is the text module's one locale: nothing to make.
  library.host = host;
  library.store = store;
  InstallControllerServices(LibraryCoreHooks(), LibraryLogObjectHooks());

  library.configManager = VexoPtr<CConfigMgrPLG>::Adopt(new CConfigMgrPLG(host));
  SetConfigManagerInstance(library.configManager.get());
  const bool r16 = IsR16();
  CreateCanonizer(host, ConfigService());
  library.agentInterfaces.reset(new (std::nothrow) AgentInterfaceTable());
  // A table that cannot have its lock is not made: the set is then absent
  // and the completeness test fails the initialisation.
  library.recordTables = RecordTableSet::Create(library.agentInterfaces.get());
  library.criticalSoftwareSearch = MakeCriticalSoftwareSearch();
  library.pendingHashes.reset(new (std::nothrow) PendingHashSet());
  library.networkActivity = MakeNetworkActivityTracker();
  InstallNetworkActivityTracker(library.networkActivity.get());
  // The hourly pass also lifts the attack tracker's account blocks.
  if (library.networkActivity != nullptr) library.networkActivity->SetHourlyAttackChore(&RunNetworkAttackHourlyPass);
  library.deviceTypeSwitch = true;
  ResetDeviceTypeFilter();
  // The detection settings are read (and their file deleted) as the object
  // is made, with the deployment's account excluded from detection
  // 0x012A5C16.
  library.behaviourObject = CreateBehaviourObject(r16, host, store, ExcludedAccountId());
  SetBehaviourObject(library.behaviourObject.get());
  library.configManager->Refresh();
  library.dataControl.reset(new (std::nothrow) CDataControlMngr(ConfigService()));
  InstallDataControlManager(library.dataControl.get());

  library.analysisService.Open(host);
  library.processHistory.unavailable.store(false);
  QueryHost(host, kProcessHistoryServiceIid, library.processHistory.service);
  FilterVariableChannel::Open(host);

  int32_t status = 0;
  const bool complete = library.agentInterfaces != nullptr && library.recordTables != nullptr &&
                        library.deviceTypeSwitch && library.behaviourObject != nullptr &&
                        library.dataControl != nullptr && TheCanonizer() != nullptr;
  if (!complete) {
    Trace().Message(kCoreTraceLifecycle, Os::kTraceLevelError, kCoreTraceObjectMissing,
                    "initialisation: an object of the creation order is missing");
    status = static_cast<int32_t>(VEXO_E_UNKNOWN_KIND);
  } else {
    BindAgentInterfaces(*library.agentInterfaces);
    // The first initialisation after loading leaves the store as it is.
    if (!library.skipPurge.exchange(false) && library.agentInterfaces->recordStore != nullptr) {
      PurgeRecordStore(*library.agentInterfaces);
    }
    if (library.networkActivity != nullptr) library.networkActivity->StartFlusherThread();
    for (auto& watcher : library.registryWatchers) watcher.reset(new (std::nothrow) RegistryWatcher());
  }
  // Opened on every agent version; only line formats depend on the version.
  // Both are seeded from this process's uid, asked of the history service
  // (with pauses while the host does not know the process yet) and kept.
  SetOwnProcessHistorySource([] { return ControllerLibrary().processHistory.service.get(); });
  library.sessionIdTable = std::make_unique<SessionIdTable>([] { return GetOwnProcessUid(); });
  library.sessionIdTable->Open();
  library.processTreeSection = std::make_unique<ProcessTreeSection>([] { return GetOwnProcessUid(); });
  if (status < 0) return status;

  // The log object writes to the agent's log sink.
  library.logObject = CreateLogObject(r16, library.agentInterfaces->logSink);
  InstallLogObject(library.logObject.get());
  // The log store's flusher threads run until the stop.
  library.logObject->Init();
  // The session block of its lines asks the core's tables and the tree.
  InstallLogSeams();
  const bool sentEvents = GetConfigBoolOr(kItemSentEventSection, false);
  if (auto* r16Log = dynamic_cast<COrlendaLogR16*>(library.logObject.get()); r16Log != nullptr) {
    if (sentEvents) {
      r16Log->OpenEventLogMap();
    } else {
      r16Log->CloseEventLogMap();
    }
  } else if (auto* r15Log = dynamic_cast<COrlendaLogR15*>(library.logObject.get()); r15Log != nullptr) {
    // A full sent-event map wakes the network-activity flusher to trim it.
    if (library.networkActivity != nullptr) r15Log->SetLogTrimEvent(library.networkActivity->LogTrimEventForLog());
    if (sentEvents) r15Log->OpenSentEventSection();
  }
  if (!r16) library.processUserCache = std::make_unique<ProcessUserCache>(host);

  library.notificationManager = VexoPtr<CNotifMgrPLG>::Adopt(new CNotifMgrPLG(host));
  library.notificationManagerFetched = true;

  library.controller = MakeController(r16);
  if (library.controller == nullptr) return static_cast<int32_t>(VEXO_E_BUFFER_TOO_SMALL);
  // The id maps live with the controller.
  CreateIdMaps();

  // A customer id known already starts the agent now; nothing is written to
  // the log here.
  if (CustomerIdIsSet(store) && IsAnyMonitoringSwitchOn(ConfigService())) {
    library.agentStarted.store(true);
    WarmUpDataControl(store);
  }

  library.behaviourObject->RunLoadingSequence();

  // The file-version rules of "KVXOLGwr.dat" (read and deleted here; a
  // missing or damaged file leaves the list empty). The data file
  // "KVXOLMF.dat" is read by the layer that parses it; until then it stays
  // where the agent put it.
  library.versionRules.reset(new (std::nothrow) VersionRuleList());
  if (library.versionRules != nullptr) library.versionRules->LoadFromDataFile();
  // The event filter of "KVXOLEv.dat" (read and deleted here; a missing or
  // damaged file leaves it empty), which the log object matches its lines
  // against when it holds filters.
  library.eventFilter = EventFilterTable::Load();
  Trace().Message(kCoreTraceLifecycle, Os::kTraceLevelInformation, kCoreTraceEventFilter,
                  "EventFilterTable: version {}, {} filters", library.eventFilter->Version(),
                  library.eventFilter->FilterCount());
  if (library.eventFilter->FilterCount() != 0 && library.logObject != nullptr) {
    UseEventFilterTable(*library.logObject, library.eventFilter);
  }
  // The monitoring rules of "KVXOLMF.dat" (read and deleted here; parsed
  // when they are applied). A change of the autorun detection's action
  // publishes them again.
  library.monitoringRules = MonitoringRules::CreateFromDataFile(DefaultMonitoringEnvironment());
  InstallMonitoringRules(library.monitoringRules.get());
  if (library.behaviourObject != nullptr) {
    library.behaviourObject->SetAutorunDetectionListener([] {
      if (MonitoringRules* rules = TheMonitoringRules(); rules != nullptr) rules->OnAutorunDetectionChanged();
    });
  }
  LockedIdTextMap::CreateInstance();
  return 0;
}

void OnServiceInitEnd() {
  TraceEntry("OLCtrlOnServiceInitEnd");
  ControllerLibraryState& library = ControllerLibrary();
  IVexoInterface* host = library.host;
  if (library.firstServiceStart.exchange(false)) {
    if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) canonizer->BindEngine();
    if (library.configManager != nullptr) library.configManager->OnServiceInitEnd();
    if (library.deviceTypeSwitch) PublishDeviceTypeFilter();
    if (library.controller != nullptr) library.controller->PublishMsiCreateExtensions();
    if (library.monitoringRules != nullptr) {
      library.monitoringRules->ResetMonitoringRules();
      library.monitoringRules->ApplyMonitoringRules();
    }
    bool protection = false;
    if (library.store == nullptr || Failed(GetConfigBoolValue(library.store, 0, kItemProtectionEnabled, &protection))) {
      protection = false;
    }
    PublishProcessFilterVariables(protection);
    // The controller's start installs the dispatch map.
    if (library.controller != nullptr) library.controller->Start();
    if (library.notificationManager != nullptr) library.notificationManager->OnServiceInitEnd();
    if (library.criticalSoftwareSearch != nullptr && library.agentStarted.load()) {
      library.criticalSoftwareSearch->StartCriticalSoftwareSearch();
    }
    if (library.behaviourObject != nullptr) {
      library.behaviourObject->OnServiceInitEnd();
      library.behaviourObject->OnItemChanged(0, kItemProtectionEnabled);
    }
  }

  if (library.timeService.load() == nullptr && host != nullptr) {
    HostTimeService* timeService = nullptr;
    if (Succeeded(host->QueryInterface(HostTimeService::kIid, reinterpret_cast<void**>(&timeService))) &&
        timeService != nullptr) {
      library.timeService.store(timeService);
    }
  }
  if (library.logObject != nullptr) {
    // The sink of the last start goes first; writers on other threads hold
    // their own reference of whichever sink they got.
    library.logObject->SetReportSink(nullptr);
    VexoPtr<IVexoInterface> reportSink;
    QueryHost(host, DetectionReportSink::kIid, reportSink);
    library.logObject->SetReportSink(std::move(reportSink));
  }
  // One status worker per library: a further service start keeps the one
  // that runs instead of starting another that nothing would stop.
  if (library.statusWorker.Held() == nullptr) library.statusWorker.Hold(StartLibraryStatusWorker());
  // The newer generation's controller asks it for the events' process
  // information.
  VexoPtr<HostProcessInfoService> processInfo;
  if (host != nullptr) processInfo.QueryFrom(host);
  HoldProcessInfoService(std::move(processInfo));
  // The service of the last start goes first; report calls on other threads
  // hold their own reference of whichever they got.
  HoldNotificationObjectService(nullptr);
  VexoPtr<IVexoInterface> notificationObjects;
  QueryHost(host, NotificationObjectService::kIid, notificationObjects);
  HoldNotificationObjectService(std::move(notificationObjects));
  if (library.processUserCache != nullptr) library.processUserCache->RefreshPathCanonizer();
  if (library.configManager != nullptr && library.configManager->IsReady()) {
    library.configManager->OnItemChanged(0, kItemSentEventSection, nullptr);
  }
  TraceExit("OLCtrlOnServiceInitEnd", VEXO_OK);
}

namespace {

// Stops what the calls reach: the controller drains its queues (act and
// log), the side monitors and the log store's flushers end. Only once no
// call is in flight.
void StopCalledObjects(ControllerLibraryState& library) {
  // The drain's acts still ask the host's analysis service, for a bounded
  // while: a host that never answers holds the stop no longer than that.
  library.analysisService.LimitAvailability(kStopDrainAnalysisMs);
  if (library.controller != nullptr) library.controller->Stop();
  // No queue acts any more and no call comes in: the process information
  // goes back to the host now; entries still held by events go back to it
  // when they are let go.
  HoldProcessInfoService(nullptr);
  if (library.monitoringRules != nullptr) library.monitoringRules->ResetMonitoringRules();
  if (library.behaviourObject != nullptr) library.behaviourObject->Stop();
  library.criticalSoftwareSearch.reset();
  if (library.logObject != nullptr) library.logObject->Shutdown();
  StopNetworkActivityTracker(library);
}

}  // namespace

void OnServicePreStop() {
  TraceEntry("OLCtrlOnServicePreStop");
  ControllerLibraryState& library = ControllerLibrary();
  library.stopping.store(true);
  // A lookup of the own process uid pausing for the host ends now.
  TheOwnProcessUidLookup().Wake();
  // The log store merges nothing more; its flushers write what it holds
  // when the log object is shut down below.
  if (library.logObject != nullptr) library.logObject->BeginStop();
  if (library.notificationManager != nullptr) library.notificationManager->OnServicePreStop();
  if (library.dataControl != nullptr) library.dataControl->WakeDataControlWorker(0);
  // Calls waiting for the user's answer to an alert read "no answer" now, so
  // that the close below does not wait for the user.
  if (library.controller != nullptr) library.controller->OpenQuestions().WakeAll();
  // No call comes in from here on. The host's analysis service stays
  // available, so that the calls in flight and the queues drained below get
  // their answers and write their lines.
  const bool callsClosed = library.calls.CloseWithin(kStopCallWaitMs);
  if (library.deviceTypeSwitch) ClearDeviceTypeFilter();
  if (library.controller != nullptr) library.controller->ClearMsiCreateExtensions();
  PublishProcessFilterVariables(false);
  if (callsClosed) {
    StopCalledObjects(library);
  } else {
    // What the calls still in flight reach stays; the finalisation stops it
    // (the monitoring rules and the behaviour object withdraw what they
    // published) and frees it once they have left (they do: their waits on
    // the host end with the service's mark below).
    library.calledObjectsLeftRunning.store(true);
    Trace().Message(kCoreTraceLifecycle, Os::kTraceLevelWarning, kCoreTraceStopCallsInFlight,
                    "stop: {} calls still in flight after {} ms; the finalisation stops what they reach",
                    library.calls.Count(), kStopCallWaitMs);
  }
  // Requests waiting on the service see the mark within a second and cancel;
  // they keep the holder alive until they are done.
  library.analysisService.MarkUnavailable();
  StopLibraryStatusWorker();
  library.analysisService.Free();
  TraceExit("OLCtrlOnServicePreStop", VEXO_OK);
}

int32_t FinalizeLibrary() {
  TraceEntry("OLCtrlFinalize");
  ControllerLibraryState& library = ControllerLibrary();
  library.stopping.store(true);
  TheOwnProcessUidLookup().Wake();
  // Without a stop before it, the finalisation ends the waits on the host and
  // closes the counter itself.
  library.analysisService.MarkUnavailable();
  // The calls a stop left in flight, and the calls that go on after a stop,
  // leave before anything they reach is freed: their waits on the host end
  // with the mark above.
  library.calls.Close();
  library.lateCalls.Close();
  // What a stop that gave up on calls left running is stopped now, once,
  // before anything it reaches is freed.
  if (library.calledObjectsLeftRunning.exchange(false)) StopCalledObjects(library);
  // A queue worker that the stop gave up on may still be in an act that
  // reaches the objects freed below: wait for it to end.
  EndAbandonedQueues();
  if (library.controller != nullptr) library.controller->AwaitAbandonedListWorkers();
  // Without a stop before it, the status worker still runs over the record
  // tables freed below.
  StopLibraryStatusWorker();
  // Nor was the network-activity flusher stopped: it writes through the log
  // object freed below.
  StopNetworkActivityTracker(library);
  // Nor the critical-software search, which reads the configuration and
  // writes through the log object.
  library.criticalSoftwareSearch.reset();

  if (library.notificationManager != nullptr) {
    library.notificationManagerFetched = false;
    library.notificationManager = nullptr;
  }
  if (library.dataControl != nullptr) library.dataControl->ShutdownDataControl();
  library.deviceTypeSwitch = false;
  for (auto& watcher : library.registryWatchers) watcher.reset();
  library.versionRules.reset();
  if (library.behaviourObject != nullptr) library.behaviourObject->SetAutorunDetectionListener(nullptr);
  InstallMonitoringRules(nullptr);
  library.monitoringRules.reset();
  LockedIdTextMap::DestroyInstance();
  // The dispatch map outlives the controller until here; no call is in
  // flight any more.
  library.controller.reset();
  ClearDispatchMap();
  DestroyIdMaps();
  library.agentStarted.store(false);
  // The host's analysis service may still hold send-file callbacks; their
  // code and the log object stay for them a while.
  WaitForSendFileCallbacks(kSendFileCallbackWaitMs);
  // A result still being written keeps the log object until it is done; a
  // later one finds none.
  library.sendFileResults.Close();
  InstallLogObject(nullptr);
  RemoveLogSeams();
  library.logObject.reset();
  // Every record goes back to the store; one still referenced stays valid
  // until its holder lets it go.
  library.recordTables.reset();
  library.pendingHashes.reset();
  library.agentInterfaces.reset();
  FilterVariableChannel::Close();
  SetBehaviourObject(nullptr);
  library.behaviourObject.reset();
  // The log object that shared the event filter is gone already.
  library.eventFilter.reset();
  InstallDataControlManager(nullptr);
  library.dataControl.reset();
  library.processHistory.unavailable.store(true);
  library.processHistory.service = nullptr;
  if (library.configManager != nullptr) {
    library.configManager->Finalize();
    SetConfigManagerInstance(nullptr);
    library.configManager = nullptr;
  }
  DestroyCanonizer();
  library.processUserCache.reset();
  if (library.sessionIdTable != nullptr) library.sessionIdTable->Close();
  library.sessionIdTable.reset();
  if (library.processTreeSection != nullptr) library.processTreeSection->Close();
  library.processTreeSection.reset();
  library.analysisService.MarkUnavailable();
  library.analysisService.Free();
  // The host's services go back too: a later initialisation may come with
  // another host, and nothing of this one may be called then.
  if (HostTimeService* timeService = library.timeService.exchange(nullptr); timeService != nullptr) {
    timeService->Release();
  }
  HoldProcessInfoService(nullptr);
  HoldNotificationObjectService(nullptr);
  RemoveControllerServices();
  library.store = nullptr;
  library.host = nullptr;
  TraceExit("OLCtrlFinalize", VEXO_OK);
  UnregisterCoreTrace();
  return 0;
}

int32_t ProcessNotification(HostNotification* notification) {
  if (notification == nullptr) return 0;
  ControllerLibraryState& library = ControllerLibrary();
  // The call reference comes before the gate: the gate reads the
  // configuration manager, which a finalisation frees once no call holds a
  // reference.
  InFlightCall call(library.calls);
  if (!call) {
    Trace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kCoreTraceCallRefused,
                    "notification refused: the library is stopping");
    return 0;
  }
  if (!IsAnyMonitoringSwitchOn(ConfigService()) || library.timeService.load() == nullptr) {
    bool protection = true;
    const bool readable = Succeeded(GetConfigBoolValue(ConfigService(), 0, kItemProtectionEnabled, &protection));
    Trace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kCoreTraceGateClosed, "{}",
                    readable && !protection ? "(!ProtectionEnabled)" : "(g_pTarskTime == nullptr)");
    return 0;
  }
  if (library.controller == nullptr) return 0;

  // One exchange decides which of several first notifications starts the
  // agent.
  if (!library.agentStarted.load() && CustomerIdIsSet(library.store) && !library.agentStarted.exchange(true)) {
    Trace().Message(kCoreTraceExports, Os::kTraceLevelInformation, kCoreTraceAgentStarted, "agent started");
    // "Starting Orlenda Agent", an agent message line of the log object.
    if (!IsSwitchModeTwo(ConfigService()) && library.logObject != nullptr) {
      library.logObject->WriteAgentMessageLine(u"Starting Orlenda Agent");
    }
    WarmUpDataControl(library.store);
    if (library.criticalSoftwareSearch != nullptr) {
      library.criticalSoftwareSearch->StartCriticalSoftwareSearch();
    }
  }
  if (!library.agentStarted.load()) {
    SetResponse(notification, kResponseAllow);
    SetResponse(notification, kResponseNotStarted);
    Trace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kCoreTraceAnsweredOnly,
                    "notification answered only: no customer id yet");
    return 0;
  }
  const uint32_t code = notification->GetCode();
  return DispatchNotification(*library.controller, notification, code);
}

int32_t UpdateSignatures(uint32_t kind, const void* data, uint32_t size) {
  Trace().Message(kCoreTraceExports, Os::kTraceLevelInformation, kCoreTraceSignatureUpdate,
                  "signature update of kind {} with {} bytes", Os::Hex(kind), size);
  if (data == nullptr) return static_cast<int32_t>(VEXO_E_UNKNOWN_KIND);
  ControllerLibraryState& library = ControllerLibrary();
  if (kind == kSignatureKindUidFilter) {
    return ReplaceUidFilter(data, size) ? 0 : static_cast<int32_t>(VEXO_E_UNKNOWN_KIND);
  }
  if (kind == kSignatureKindDataControlReload) {
    // The manager and the record tables stay while the reload runs.
    InFlightCall call(library.lateCalls);
    if (!call || library.dataControl == nullptr) return static_cast<int32_t>(VEXO_E_UNKNOWN_KIND);
    // The initial scan's worker ends before the reload starts it again. The
    // wait has no bound, as the reload must not run beside a scan: the
    // worker ends once the host's scan finishes, and within its cancel grace
    // once the stop has begun (so the finalisation's close of these calls
    // is bounded too).
    library.dataControl->WakeDataControlWorker(Os::kInfinite);
    // The analysis marks of every data-control record, in memory and stored.
    const int32_t cleared = library.recordTables != nullptr
                                ? library.recordTables->ClearDataControlRecordFlags(0, kDataControlReloadMaskHigh)
                                : static_cast<int32_t>(VEXO_E_NOT_READY);
    if (library.store != nullptr) {
      auto value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(false));
      library.store->ApplyItem(0, 0, kItemDataControlReloadPending, value.get());
    }
    library.dataControl->ResetDataControlState();
    library.dataControl->OnAnalysisComplete(true);
    library.dataControl->StartDataControlWorker();
    return cleared;
  }
  return static_cast<int32_t>(VEXO_E_UNKNOWN_KIND);
}

bool AnalyzedIC(const char16_t* path) {
  ControllerLibraryState& library = ControllerLibrary();
  if (library.stopping.load()) {
    Trace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceStopping, "OLCtrlAnalyzedIC: stopping");
    return false;
  }
  if (path == nullptr) return false;
  // The reference comes first: the record lookup reaches the record tables.
  InFlightCall call(library.calls);
  if (!call) return false;
  // The path's data-control record, never made here; without one the flag
  // word counts as 0. While data control's own analysis works, a record
  // that lacks its analysed mark is not analysed whatever the item says.
  uint64_t flags = 0;
  bool found = false;
  if (library.recordTables != nullptr) {
    DataControlRecord* record = nullptr;
    if (library.recordTables->FindDataControlRecordForPath(path, &record, nullptr, 1) >= 0 && record != nullptr) {
      found = true;
      flags = DataControlRecordFlags(*record);
      ReleaseDataControlRecord(record, kReleaseUnchanged);
    }
  }
  if (found && library.dataControl != nullptr && library.dataControl->IsAnalysisWorking() &&
      (flags >> 32 & 0x04000000) == 0) {
    return false;
  }
  return !GetConfigBoolOr(kItemDataControlAnalysed, false) || (flags >> 32 & 0x00400000) != 0;
}

namespace {

// Kinds whose decoration without a logged line always goes to the MITRE
// decoration line.
bool IsMitreLikeKind(uint32_t kind) {
  return kind == kOperationTypeWmiLoginAttempt || kind == kOperationTypeWmiSchedulerTasks ||
         kind == kOperationTypeWmiLoginSpecialPrivileges || kind == kOperationTypeWmiWindowsFilterOperation ||
         (kind >= kOperationTypeMitreReadComplete && kind <= kOperationTypeMitreCmd);
}

void TraceDecoration(uint64_t eventId, const char* what) {
  Trace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceSideRequest,
                  "OLCtrlDecorateEvent: event {}: {}", eventId, what);
}

}  // namespace

void DecorateEvent(HostNotification* notification, const char16_t* first, const char16_t* second, bool flag) {
  ControllerLibraryState& library = ControllerLibrary();
  if (library.stopping.load()) {
    Trace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceStopping,
                    "OLCtrlDecorateEvent: stopping");
    return;
  }
  // Only events whose log state is tracked are decorated.
  if (!IsImportantEventKind(notification)) {
    Trace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceSideRequest,
                    "OLCtrlDecorateEvent: not an important event kind ({})",
                    notification != nullptr ? "event" : "null");
    return;
  }
  InFlightCall call(library.calls);
  if (!call) {
    Trace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceCallRefused,
                    "OLCtrlDecorateEvent: call refused");
    return;
  }
  if (notification == nullptr) return;
  const uint64_t eventId = notification->GetEventId();
  const uint32_t code = notification->GetCode();
  // A null text counts as empty, on both roads.
  const std::u16string decoration = first != nullptr ? first : u"";
  const std::u16string secondText = second != nullptr ? second : u"";
  COrlendaLog* log = library.logObject.get();
  if (log == nullptr) {
    TraceDecoration(eventId, "no log object, nothing decorated");
    return;
  }
  const uint32_t mode = flag ? 1 : 0;

  // The older generation merges the texts into the event's kept line; so
  // does the newer one without its event-log map (its Decorate then finds
  // no state and answers false).
  if (!IsR16() || !EventLogMapEnabled()) {
    if (!log->Decorate(eventId, decoration, secondText, flag) && library.controller != nullptr) {
      DecorateEventWithMitre(notification, decoration, secondText, mode);
    }
    return;
  }

  const int32_t state = GetEventLogState(eventId);
  const bool mitreLike = IsMitreLikeKind(MapNotificationToEventKind(notification, code));
  if (log->Decorate(eventId, decoration, secondText, flag)) {
    // The event's line is written: the decoration gets a line of its own.
    if (!decoration.empty()) DecorateEventDefault(notification, decoration, mode);
    return;
  }
  if (state == kEventLogPending) {
    // The line is still to come: it carries the texts when it is written.
    if (decoration.empty() && secondText.empty()) return;
    const uint32_t stored = StoreEventDecoration(eventId, Utf16ToUtf8(decoration + u";" + secondText));
    if (Failed(stored)) TraceDecoration(eventId, "decoration not stored");
    return;
  }
  if (state == kEventLogNotWritten || mitreLike || (state == kEventLogNoEntry && !decoration.empty())) {
    DecorateEventWithMitre(notification, decoration, secondText, mode);
    return;
  }
  Trace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceSideRequest,
                  "OLCtrlDecorateEvent: event {} in state {}: nothing decorated ({})", eventId, state,
                  Os::Hex(VEXO_E_FAIL));
}

int32_t GetDecanonicalizedPath(const char16_t* path, const char16_t* second, char16_t* buffer, uint32_t* size) {
  ControllerLibraryState& library = ControllerLibrary();
  if (library.stopping.load()) return 0;
  InFlightCall call(library.calls);
  if (!call || library.logObject == nullptr) return static_cast<int32_t>(VEXO_E_FAIL);
  return static_cast<int32_t>(DecanonicalizePathForExport(library.logObject->RememberedPaths(), path, second, buffer,
                                                          size));
}

const char16_t* GetLockPlusConfigString() {
  ControllerLibraryState& library = ControllerLibrary();
  // The behaviour object stays while its string is built.
  InFlightCall call(library.lateCalls);
  if (call && library.behaviourObject != nullptr) return library.behaviourObject->GetLockPlusCfgString();
  return kEmptyText;
}

namespace {

// The host's notification-object service as the report lines ask it, held
// by the caller for the call; null when the host gave none.
VexoPtr<NotificationObjectService> ReportNotificationService() {
  VexoPtr<NotificationObjectService> service;
  if (const VexoPtr<IVexoInterface> held = HeldNotificationObjectService(); held != nullptr) {
    service.QueryFrom(held.get());
  }
  return service;
}

std::u16string_view TextOrEmpty(const char16_t* text) { return text != nullptr ? text : u""; }

// A report export runs under a call reference, with the log object.
template <typename Write>
void RunReport(const char* name, Write write) {
  ControllerLibraryState& library = ControllerLibrary();
  if (library.stopping.load()) {
    Trace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceStopping, "{}: stopping", name);
    return;
  }
  InFlightCall call(library.calls);
  if (!call || library.logObject == nullptr) return;
  write(library);
}

}  // namespace

void GetOperationIdsFromUid(uint32_t uidLow, uint32_t uidHigh, uint32_t* first, uint16_t* second, uint32_t* third) {
  // The outputs are always written: zeros while the library stops, has no
  // log object or the ids are not found.
  OperationIds ids;
  RunReport("OLCtrlGetOperationIdsFromUID", [&](ControllerLibraryState&) {
    // The service's reference is held until the call returns.
    Vexo::Controller::GetOperationIdsFromUid(ids, uint64_t{uidHigh} << 32 | uidLow, ReportNotificationService().get());
  });
  if (first != nullptr) *first = ids.treeId;
  if (second != nullptr) *second = ids.shortSessionId;
  if (third != nullptr) *third = ids.threadValue;
}

void Report1100(const char16_t* a, const char16_t* b, const char16_t* c, const char16_t* d, uint32_t keyLow,
                uint32_t keyHigh) {
  RunReport("OLCtrlReport1100", [&](ControllerLibraryState& library) {
    WriteReport1100(*library.logObject, TextOrEmpty(a), TextOrEmpty(b), TextOrEmpty(c), TextOrEmpty(d),
                    uint64_t{keyHigh} << 32 | keyLow);
  });
}

void Report555(const char16_t* a, const char16_t* b, const char16_t* c, uint32_t n, uint32_t uidLow, uint32_t uidHigh) {
  RunReport("OLCtrlReport555", [&](ControllerLibraryState& library) {
    WriteReport555(*library.logObject, TextOrEmpty(a), TextOrEmpty(b), TextOrEmpty(c), n,
                   uint64_t{uidHigh} << 32 | uidLow, ReportNotificationService().get());
  });
}

void Report556(uint32_t uidLow, uint32_t uidHigh, const char16_t* text, uint32_t n) {
  RunReport("OLCtrlReport556", [&](ControllerLibraryState& library) {
    WriteReport556(*library.logObject, uint64_t{uidHigh} << 32 | uidLow, TextOrEmpty(text), static_cast<uint8_t>(n));
  });
}

}  // namespace Vexo::Controller
