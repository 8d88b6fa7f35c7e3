// The process-wide state of the behaviour-monitoring controller library: what
// the exports make, hold and tear down, in one place. One instance per loaded
// library; the flags that the library's loading sets keep their value across
// a finalisation and a later initialisation in the same process.
//
// Every job folder of the core reads this state, so it stands below them all.
// The objects it holds of the job folders (the record tables, the side
// monitors, the pending hashes, the version rules, the controller object) are
// declared here only: their folders stand above, and a file that reaches one
// includes its folder's header. The state's constructor and destructor are
// defined above every job folder (library/library_state_objects.cpp), where
// those objects are complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/shared/controller_analysis_service.h"
#include "controller/core/shared/status_worker_slot.h"
#include "controller/rules/behavior_base.h"
#include "controller/rules/data_control_manager.h"
#include "controller/rules/monitoring_rules.h"
#include "controller/rules/process_tree_section.h"
#include "controller/util/common/session_id_table.h"
#include "controller/log/event_filter.h"
#include "controller/log/log_object.h"
#include "controller/log/network_activity_tracker.h"
#include "controller/util/paths/remembered_path_list.h"
#include "controller/util/system/process_user_cache.h"
#include "framework/in_flight_gate.h"
#include "managers/config_manager.h"
#include "managers/notification_manager.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "hostapi/host_time_service.h"
#include "hostapi/process_info_service.h"

namespace Vexo::Controller {

// The job folders' objects the state holds.
class COrlendaController;
class CriticalSoftwareSearch;
class PendingHashSet;
class RecordTableSet;
class RegistryWatcher;
class VersionRuleList;

// Host interfaces the library asks for by id whose contract other layers
// give.
inline constexpr VexoIID kProcessHistoryServiceIid = Vexo::MakeIid("{17CD9C7C-7535-8ECD-3284-56B8EF373931}");

// An interface of the host's and whether it may be used.
struct HostServiceHolder {
  VexoPtr<IVexoInterface> service;
  std::atomic<bool> unavailable{false};
};

enum class ControllerGeneration : int32_t { Undecided = -1, R15 = 0, R16 = 1 };

struct ControllerLibraryState {
  ControllerLibraryState();
  ~ControllerLibraryState();

  // Handed to the initialisation; not counted.
  IVexoInterface* host = nullptr;
  IConfigurable* store = nullptr;

  std::atomic<bool> stopping{false};
  std::atomic<bool> agentStarted{false};
  // Set when the library is loaded; the first initialisation clears it and
  // skips the store purge, every later one purges.
  std::atomic<bool> skipPurge{true};
  // Set by every initialisation; the first service start after it clears it
  // and starts what that initialisation made (the controller and its dispatch
  // map, the managers, the canonizer's engine).
  std::atomic<bool> firstServiceStart{true};
  // Chosen once per loaded library.
  std::atomic<int32_t> generation{static_cast<int32_t>(ControllerGeneration::Undecided)};
  // Set by a stop that gave up waiting for calls in flight and so left what
  // they reach running; the finalisation stops it once they have left.
  std::atomic<bool> calledObjectsLeftRunning{false};
  // The in-flight call counter: closed by the stop, never opened again while
  // the library stays loaded. The host's threads change the counts of these
  // gates for every call: each starts a cache line of its own, so that the
  // fields every call reads share no line with them.
  alignas(64) InFlightGate calls;
  // Calls that go on after the stop (the data-control reload, the lock-plus
  // configuration string): the finalisation closes this first thing and
  // frees nothing they reach while one is in flight.
  alignas(64) InFlightGate lateCalls;
  // The send-file results of the host's analysis service: written until the
  // log object goes, which waits for those in flight.
  alignas(64) InFlightGate sendFileResults;

  VexoPtr<CConfigMgrPLG> configManager;
  VexoPtr<CNotifMgrPLG> notificationManager;
  bool notificationManagerFetched = false;
  std::unique_ptr<AgentInterfaceTable> agentInterfaces;
  bool deviceTypeSwitch = false;  // the device-type filter's switch exists
  ControllerAnalysisServiceSlot analysisService;
  HostServiceHolder processHistory;
  std::unique_ptr<ProcessUserCache> processUserCache;  // older generation

  // The library's objects, in the order they are made.
  std::unique_ptr<RecordTableSet> recordTables;
  std::unique_ptr<CriticalSoftwareSearch> criticalSoftwareSearch;
  std::unique_ptr<PendingHashSet> pendingHashes;
  std::unique_ptr<NetworkActivityTracker> networkActivity;
  std::unique_ptr<CBehaviorBase> behaviourObject;
  std::unique_ptr<CDataControlMngr> dataControl;
  // The installed-software watcher, then the uninstalled-software one.
  std::unique_ptr<RegistryWatcher> registryWatchers[2];
  std::unique_ptr<SessionIdTable> sessionIdTable;
  std::unique_ptr<ProcessTreeSection> processTreeSection;  // only at agent version 03.21.00.0001 and above
  // The behaviour log object; installed as the writers' global log object
  // while it lives.
  std::unique_ptr<COrlendaLog> logObject;
  std::unique_ptr<COrlendaController> controller;
  std::unique_ptr<VersionRuleList> versionRules;
  // The event filter of "KVXOLEv.dat"; the log object shares it.
  std::shared_ptr<const EventFilterTable> eventFilter;
  // Installed as the process-wide monitoring rules while it lives.
  std::unique_ptr<MonitoringRules> monitoringRules;
  // Made and started by the service start, stopped by the stop (or the
  // finalisation); operation threads reach it through the slot.
  StatusWorkerSlot statusWorker;

  // Fetched by the service start; kept until the library is unloaded.
  std::atomic<HostTimeService*> timeService{nullptr};
  // The host's notification-object service of the report exports: fetched
  // by every service start, replaced under its lock while report calls take
  // their own reference of it.
  std::mutex notificationObjectLock;
  VexoPtr<IVexoInterface> notificationObjectService;
  // The host's process information of the newer generation's controller:
  // fetched by every service start, let go by the stop. Replaced under its
  // lock while handlers and queue workers take their own reference of it.
  std::mutex processInfoLock;
  VexoPtr<HostProcessInfoService> processInfoService;
};

ControllerLibraryState& ControllerLibrary();

// The held process-information service with a reference for the caller;
// null when none is held.
VexoPtr<HostProcessInfoService> HeldProcessInfoService();
// Holds `service` (null: none) in place of the one held.
void HoldProcessInfoService(VexoPtr<HostProcessInfoService> service);

// The held notification-object service with a reference for the caller;
// null when none is held.
VexoPtr<IVexoInterface> HeldNotificationObjectService();
// Holds `service` (null: none) in place of the one held.
void HoldNotificationObjectService(VexoPtr<IVexoInterface> service);

// The generation of the configured agent version: R16 at or above
// "03.20.00.0000" (item 0x01012019, read through the configuration manager's
// store on first use and kept), else R15; R15 without a manager.
ControllerGeneration ChosenGeneration();

}  // namespace Vexo::Controller
