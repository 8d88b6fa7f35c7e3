/*
 * Registers the library as the host's notification consumer and tells the host's
 * notification-object service which named fields each consumed code must carry. Subscribe
 * registers the consumer, then BuildSubscriptions adds one field list per kFieldLists row, plus
 * the injector lists chosen by agent version. Unsubscribe removes the same codes. Both run under
 * m_mutex and are gated by m_subscribed, so neither repeats while the flag is unchanged.
 * RegisterNotifications reports the codes from ConsumedNotificationCodes, OnNotification hands
 * deliveries to the library-level ProcessNotification, and FilterRegistryNotification and
 * GetProcessUid answer the host's librarian calls.
 */
#include "ioa/controller/ioa_notification_manager.h"

#include <exception>
#include <span>

#include "ioa/controller/config_items.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/event_factory.h"
#include "ioa/controller/ioa_config_manager.h"
#include "ioa/controller/ioa_controller.h"
#include "ioa/controller/library_lifecycle.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/monitoring_rules.h"
#include "ioa/controller/notification_process_id.h"
#include "managers/config_access.h"

namespace Vexo::IoaController {

namespace {

using Libri = IEVMGRLibrarian::Libri;

// From agent version 03.20.00.0000 on, the injector report code is both consumed and given
// kInjectorFields. Below that version, kAntiExploitMitreCode takes its place.
// kAntiExploitEventCode gets its field list only below that version, although the same value is
// also in kConsumedCodes for every generation.
constexpr uint32_t kIoaNotificationManagerInjectorReportCode = 0x1018001;
constexpr uint32_t kAntiExploitEventCode = 0x200060;
constexpr uint32_t kAntiExploitMitreCode = 0x200061;

// The codes consumed by every generation, in registration order.
constexpr uint32_t kConsumedCodes[] = {
    0x200014, 0x200015, 0x200002, 0x200018, 0x20001E, 0x20002C, 0x20002A, 0x20002E, 0x20002F,
    0x200030, 0x200040, 0x20003C, 0x20003D, 0x20003E, 0x200051, 0x200060, 0x200001, 0x200054,
    0x200053, 0x200056, 0x200057, 0x20001F, 0x20005C, 0x200027, 0x200076,
};
// The count is pinned, so adding or dropping a code fails the build instead of silently changing
// what RegisterNotifications reports.
static_assert(std::size(kConsumedCodes) == 25);

// clang-format off
constexpr Libri kBehaviourFields[] = {{u"OLEvent", 6}, {u"InterceptionTxF", 2}};
// Shared by codes 0x200002 and 0x200001, which are registered with the same list.
constexpr Libri kDetectionFields[] = {
    {u"ProcessPID", 0}, {u"ParentProcessPID", 0}, {u"ParentProcessTID", 0}, {u"ParentProcessPath", 1},
    {u"Path", 1}, {u"SAMPLE_NOTIFICATION_FORMAT", 0}, {u"ProcessCMDLine", 1}, {u"InterceptionTxF", 2},
    {u"IntegrityLevel", 0}, {u"AuthorizationId", 10}, {u"SessionId", 0}, {u"OLEvent", 6},
    {u"InterceptionPID", 0}, {u"InterceptionTID", 0}, {u"InterceptionEvent", 0}, {u"DetectionID", 0},
    {u"InterceptedNewFile", 2}, {u"ANALYSIS_RESULT_CERTIFIED", 2}, {u"SignBadDigest", 2},
    {u"ANALYSIS_RESULT_FINALTECH", 0}, {u"MWClass", 0}, {u"MalwareID", 0}, {u"MWType", 0},
    {u"ANALYSIS_RESULT_RECOMMENDED", 0}, {u"SAMPLE_NOTIFICATION_PESUBSYSTEM", 0},
    {u"SAMPLE_NOTIFICATION_PEISRESOURCESDLL", 0}, {u"SAMPLE_NOTIFICATION_PEISNETNATIVE", 2},
    {u"ISSERIALIZER", 2}, {u"DetEvenDiscard", 2}, {u"CloudExtendedInfo", 0}, {u"SFXType", 0},
    {u"HasMacros", 2}, {u"SAMPLE_NOTIFICATION_PEARM", 2}, {u"IsExePacker", 2}, {u"Publisher", 1},
    {u"SignatureHash", 6}, {u"ANALYSIS_RESULT_CERTIFIED_BY_TARSK", 2}, {u"SuspiciousPath", 1},
    {u"ANALYSIS_RESULT_VORMEL_RESULTCODE", 0}, {u"ANALYSIS_RESULT_VORMEL_COMMTIME", 0},
    {u"PEInternalName", 1}, {u"Md5", 6}, {u"ParentMd5", 6}, {u"PEImageFileDll", 2},
};
// Pins the detection list's length, so a lost or added field breaks the build rather than the
// registration.
static_assert(std::size(kDetectionFields) == 44);
constexpr Libri kUrlFields[] = {
    {u"InterceptedMD5", 6}, {u"InterceptionURL", 1}, {u"InterceptedMD5Container", 2}, {u"ProcessPID", 0},
    {u"ProcessTID", 0},
};
constexpr Libri kConnectionFields[] = {
    {u"DpifRuleIdentifier", 0}, {u"PID", 10}, {u"TID", 10}, {u"ProtocolTL", 0}, {u"Direction", 0},
    {u"PortSrc", 9}, {u"PortDst", 9}, {u"IPSrc", 6}, {u"IPDst", 6}, {u"DpifRuleMessage", 1},
};
constexpr Libri kSessionLoginFields[] = {
    {u"ActionType", 0}, {u"Type", 0}, {u"User", 1}, {u"Domain", 1}, {u"IsInteractive", 2},
    {u"LogonClientMachine", 1}, {u"LogonClientMachineIP", 1}, {u"RemotePort", 1}, {u"ResultCode", 0},
    {u"IsLocal", 2},
};
constexpr Libri kAmsiFields[] = {
    {u"InterceptionAmsiAppName", 1}, {u"InterceptionProcPath", 1}, {u"InterceptionAmsiContentName", 1},
    {u"InterceptionAmsiContent", 6}, {u"InterceptionPID", 0}, {u"InterceptionTID", 0},
};
// The only list with a single field, used for code 0x200054.
constexpr Libri kMitreFields[] = {{u"OLEvent", 6}};
constexpr Libri kWmiProcessCreationFields[] = {
    {u"Timestamp", 10}, {u"CommandLine", 1}, {u"Namespace", 1}, {u"ClientMachine", 1}, {u"User", 1},
    {u"IsLocal", 2}, {u"ProcessId", 0}, {u"FullPath", 1}, {u"ParentProcessId", 0}, {u"ClientProcessId", 0},
};
constexpr Libri kWmiSensorFields[] = {
    {u"Timestamp", 10}, {u"EventId", 0}, {u"Name", 1}, {u"ClientMachine", 1}, {u"CommandLine", 1},
    {u"User", 1}, {u"FileName", 1}, {u"IsLocal", 2}, {u"FilterName", 1}, {u"ConsumerName", 1}, {u"Query", 1},
};
constexpr Libri kUserCreationFields[] = {
    {u"Timestamp", 10}, {u"OperationType", 0}, {u"SID", 1}, {u"Status", 1}, {u"Domain", 1}, {u"Name", 1},
};
constexpr Libri kGroupModificationFields[] = {
    {u"Timestamp", 10}, {u"OperationType", 0}, {u"SID", 1}, {u"GroupName", 1}, {u"GroupSID", 1},
    {u"IsLocal", 2},
};
constexpr Libri kPasswordResetFields[] = {
    {u"Timestamp", 10}, {u"Name", 1}, {u"Domain", 1}, {u"TargetName", 1}, {u"TargetDomain", 1},
};
constexpr Libri kServiceInstallationFields[] = {
    {u"Timestamp", 10}, {u"ServiceName", 1}, {u"ServiceCommandLine", 1}, {u"ServiceType", 0}, {u"Name", 1},
    {u"ServiceAccount", 1}, {u"ServiceStart", 0}, {u"LogonClientMachine", 1}, {u"LogonClientMachineIP", 1},
    {u"IsLocal", 2},
};
constexpr Libri kAccountChangedFields[] = {
    {u"Timestamp", 10}, {u"Name", 1}, {u"Domain", 1}, {u"TargetDomain", 1}, {u"TargetName", 1},
};
constexpr Libri kWmiMonitorFields[] = {
    {u"Timestamp", 10}, {u"Operation", 1}, {u"CommandLine", 1}, {u"ClientProcessId", 0}, {u"ClientMachine", 1},
    {u"User", 1}, {u"IsLocal", 2},
};
constexpr Libri kLoginAttemptFields[] = {
    {u"Timestamp", 10}, {u"RemoteDomain", 1}, {u"RemoteUser", 1}, {u"RemotePort", 1}, {u"Domain", 1},
    {u"User", 1}, {u"Process", 1}, {u"ProcessId", 10}, {u"RemoteMachine", 1},
};
constexpr Libri kSchedulerTaskFields[] = {
    {u"Timestamp", 10}, {u"TaskName", 1}, {u"TaskContent", 1}, {u"TaskOperationType", 0}, {u"MachineName", 1},
    {u"Domain", 1}, {u"Name", 1}, {u"IsLocal", 2}, {u"Process", 1}, {u"Type", 0}, {u"AuthType", 1},
    {u"ClientProcessId", 0}, {u"ClientParentProcessId", 0}, {u"LogonClientMachine", 1},
    {u"LogonClientMachineIP", 1},
};
constexpr Libri kSpecialPrivilegesFields[] = {
    {u"Timestamp", 10}, {u"LogonClientMachine", 1}, {u"LogonClientMachineIP", 1}, {u"User", 1}, {u"Domain", 1},
    {u"Process", 1}, {u"Type", 0}, {u"AuthType", 1}, {u"IsLocal", 2}, {u"PrivilegeList", 1},
};
constexpr Libri kConnectionCloseFields[] = {
    {u"Timestamp", 10}, {u"PID", 10}, {u"TID", 10}, {u"DpifRuleIdentifier", 0}, {u"bytesReceive", 10},
    {u"bytesSent", 10}, {u"Direction", 0}, {u"IPSrc", 6}, {u"IPDst", 6}, {u"PortDst", 9}, {u"PortSrc", 9},
    {u"CloseRemoteHost", 1},
};
constexpr Libri kFilterOperationFields[] = {
    {u"Timestamp", 10}, {u"ProcessId", 0}, {u"Operation", 0}, {u"User", 1}, {u"Name", 1},
};
constexpr Libri kRuleMatchFields[] = {
    {u"DpifRuleIdentifier", 0}, {u"PID", 10}, {u"ProtocolTL", 0}, {u"Direction", 0}, {u"PortSrc", 9},
    {u"PortDst", 9}, {u"IPSrc", 6}, {u"IPDst", 6}, {u"DpifRuleMessage", 1}, {u"DpifRuleType", 0},
    {u"DpifRuleDetectionId", 0}, {u"Action", 0}, {u"DpifMatchCounter", 0}, {u"ProtocolNL", 0},
    {u"ProtocolAL", 0}, {u"Attacker", 0}, {u"DpifMatchedRuleRawPacket", 6},
    {u"DpifMatchedSessionAppLayerOffset", 0},
};
constexpr Libri kNetworkTelemetryFields[] = {
    {u"ActionTimestamp", 10}, {u"Direction", 0}, {u"ProtocolNL", 0}, {u"IPLocal", 6}, {u"IPRemote", 6},
    {u"ProtocolTL", 0}, {u"PortLocal", 0}, {u"PortRemote", 0}, {u"SessionId", 10}, {u"ProtocolAL", 0},
    {u"PID", 0}, {u"ProcessFullPath", 1}, {u"EntropyPostValue", 0},
};
// Registered for each injector id and the report code from 03.20.00.0000 on, and for both
// anti-exploit codes below it.
constexpr Libri kInjectorFields[] = {
    {u"DetectionID", 0}, {u"InterceptionPID", 0}, {u"InterceptionTID", 0}, {u"ProcessPID", 0},
    {u"ParentProcessPath", 1}, {u"Path", 1}, {u"Buffer", 6}, {u"ResponseAction", 2}, {u"ExploitType", 0},
    {u"IsAmsi", 2}, {u"IsMitre", 2}, {u"IsHeuHooks", 2}, {u"PipeName", 1}, {u"PipeMode", 0},
    {u"CmdCommand", 1}, {u"SAMPLE_NOTIFICATION_FORMAT", 0},
};
// clang-format on

struct FieldListRow {
  uint32_t code;
  // A view into the static arrays above, which outlive every registration that passes their data
  // pointer on.
  std::span<const Libri> fields;
  bool from320;  // registered only from agent version 03.20.00.0000 on
};

// clang-format off
const FieldListRow kFieldLists[] = {
    {0x200014, kBehaviourFields,            false},
    {0x200015, kBehaviourFields,            false},
    {0x200002, kDetectionFields,            false},
    {0x200001, kDetectionFields,            false},
    {0x200018, kUrlFields,                  false},
    {0x20001E, kConnectionFields,           false},
    {0x20002E, kSessionLoginFields,         false},
    {0x200040, kAmsiFields,                 false},
    {0x200054, kMitreFields,                false},
    {0x20002C, kWmiProcessCreationFields,   false},
    {0x20002A, kWmiSensorFields,            false},
    {0x20002F, kUserCreationFields,         false},
    {0x200030, kGroupModificationFields,    false},
    {0x20003C, kPasswordResetFields,        false},
    {0x20003D, kServiceInstallationFields,  false},
    {0x20003E, kAccountChangedFields,       false},
    {0x200051, kWmiMonitorFields,           false},
    {0x200053, kLoginAttemptFields,         false},
    {0x200056, kSchedulerTaskFields,        false},
    {0x200057, kSpecialPrivilegesFields,    false},
    {0x20001F, kConnectionCloseFields,      false},
    {0x20005C, kFilterOperationFields,      false},
    {0x200027, kRuleMatchFields,            true},
    {0x200076, kNetworkTelemetryFields,     true},
};
// clang-format on

// The codes whose lists are removed first at unsubscription, in order.
constexpr uint32_t kRemovedCodes[] = {
    0x200014, 0x200015, 0x200002, 0x200001, 0x200018, 0x20001E, 0x20002E, 0x200040, 0x200054, 0x20002C, 0x20002A,
    0x20002F, 0x200030, 0x20003C, 0x20003D, 0x20003E, 0x200051, 0x200053, 0x200056, 0x200057, 0x20001F, 0x20005C,
};

// The count is the number of field lists registered or removed, not of distinct codes. For
// example, below 03.20.00.0000 it is 22 rows plus 2 anti-exploit codes, giving 24.
void TraceSubscriptions(const char* what, size_t count) {
  ControllerTrace().Message(kTraceFlagSubscriptions, Os::kTraceLevelInformation, kTraceSubscriptionsChanged,
                            "notification field lists {}: {}", what, count);
}

}  // namespace

// Builds the base 25 codes, then adds either the injector ids and the report code, or the mitre
// code. With 2 injector ids from 03.20.00.0000 on this gives 25 + 2 + 1 = 28; below that version
// it gives 26. Duplicates in injectorIds are passed through unchanged.
std::vector<uint32_t> ConsumedNotificationCodes(bool agentAtLeast320, const std::vector<uint32_t>& injectorIds) {
  std::vector<uint32_t> codes;
  for (uint32_t code : kConsumedCodes) {
    // Zero entries are skipped.
    if (code != 0) codes.push_back(code);
  }
  if (agentAtLeast320) {
    codes.insert(codes.end(), injectorIds.begin(), injectorIds.end());
    codes.push_back(kIoaNotificationManagerInjectorReportCode);
  } else {
    codes.push_back(kAntiExploitMitreCode);
  }
  return codes;
}

// With a null host all three services stay null, and every method that uses them checks for null
// first.
CNotifMgrPLG::CNotifMgrPLG(IVexoInterface* host) {
  if (host == nullptr) return;
  m_records.QueryFrom(host);
  m_processHistory.QueryFrom(host);
  m_objects.QueryFrom(host);
}

// Gives the services back in the reverse of the order they were fetched.
CNotifMgrPLG::~CNotifMgrPLG() {
  m_objects = nullptr;
  m_processHistory = nullptr;
  m_records = nullptr;
}

void CNotifMgrPLG::SetInjectorIds(std::vector<uint32_t> ids) {
  std::lock_guard lock(m_mutex);
  m_injectorIds = std::move(ids);
}

// Returns a copy taken under the lock, so callers iterate without holding m_mutex.
std::vector<uint32_t> CNotifMgrPLG::InjectorIds() const {
  std::lock_guard lock(m_mutex);
  return m_injectorIds;
}

bool CNotifMgrPLG::IsSubscribed() const {
  std::lock_guard lock(m_mutex);
  return m_subscribed;
}

// RegisterConsumer runs on every call that passes the readiness and null checks; only the field
// lists are guarded against repetition, through BuildSubscriptions.
void CNotifMgrPLG::Subscribe() {
  if (!IsReady()) return;
  if (m_records == nullptr) return;
  const uint32_t status = m_records->RegisterConsumer(this);
  // A refused registration leaves the field lists unbuilt and m_subscribed false.
  if (Failed(status)) {
    ControllerTrace().Message(kTraceFlagSubscriptions, Os::kTraceLevelError, kTraceSubscriptionsChanged,
                              "consumer registration refused: {}", Os::Hex(status));
    return;
  }
  bool on = false;
  // When the IOA switch cannot be read or is off, the consumer stays registered but no field list
  // is added.
  if (Succeeded(GetConfigBoolValue(Library().store, 0, kItemIoaEnabled, &on)) && on) BuildSubscriptions();
}

void CNotifMgrPLG::BuildSubscriptions() {
  std::lock_guard lock(m_mutex);
  if (m_subscribed) return;
  // The flag is set before the object-service check, so without that service the manager still
  // counts as subscribed, and a later Unsubscribe only clears the flag.
  m_subscribed = true;
  if (m_objects == nullptr) return;
  // The version is read once, so the rows and the injector lists agree on one generation.
  const bool from320 = IsAgentVersionAtLeast320();
  size_t registered = 0;
  const auto add = [&](uint32_t code, std::span<const Libri> fields) {
    m_objects->RegisterFieldList(this, code, fields.data(), static_cast<uint32_t>(fields.size()));
    ++registered;
  };
  for (const FieldListRow& row : kFieldLists) {
    // Rows marked from320 are left out below 03.20.00.0000; with it, all 24 rows are added.
    if (!row.from320 || from320) add(row.code, row.fields);
  }
  if (from320) {
    for (uint32_t code : m_injectorIds) add(code, kInjectorFields);
    add(kIoaNotificationManagerInjectorReportCode, kInjectorFields);
  } else {
    add(kAntiExploitEventCode, kInjectorFields);
    add(kAntiExploitMitreCode, kInjectorFields);
  }
  TraceSubscriptions("registered", registered);
}

void CNotifMgrPLG::Unsubscribe() {
  std::lock_guard lock(m_mutex);
  if (!m_subscribed) return;
  m_subscribed = false;
  if (m_objects == nullptr) return;
  // The 22 removed codes are the 22 rows not marked from320, in the same order. With the same
  // version and injector ids, removal therefore mirrors registration.
  std::vector<uint32_t> codes(std::begin(kRemovedCodes), std::end(kRemovedCodes));
  if (IsAgentVersionAtLeast320()) {
    codes.insert(codes.end(), m_injectorIds.begin(), m_injectorIds.end());
    // These are the two from320 rows plus the report code; the injector ids used are the current
    // ones, as SetInjectorIds left them.
    codes.insert(codes.end(), {0x200027, 0x200076, kIoaNotificationManagerInjectorReportCode});
  } else {
    codes.insert(codes.end(), {kAntiExploitEventCode, kAntiExploitMitreCode});
  }
  // Each removal's status goes unchecked, so every code in the list is attempted.
  for (uint32_t code : codes) m_objects->RemoveFieldList(this, code);
  TraceSubscriptions("removed", codes.size());
}

// While not ready nothing happens, not even the consumer's unregistration.
void CNotifMgrPLG::UnsubscribeAndUnregister() {
  if (!IsReady()) return;
  Unsubscribe();
  if (m_records != nullptr) m_records->UnregisterConsumer(this);
}

// A null registrar gives VEXO_E_INVALIDARG. InjectorIds takes m_mutex only for its copy.
uint32_t CNotifMgrPLG::RegisterNotifications(IdRegistrar* registrar) {
  if (registrar == nullptr) return VEXO_E_INVALIDARG;
  try {
    const std::vector<uint32_t> codes = ConsumedNotificationCodes(IsAgentVersionAtLeast320(), InjectorIds());
    for (const uint32_t& code : codes) registrar->PushBack(&code);
  } catch (const std::exception& error) {
    TraceCaughtException("GetConsumedIds", error.what());
    return VEXO_E_OUT_OF_MEMORY;
  }
  return VEXO_OK;
}

// The option id is not looked at: every option reads as 1 and the call always succeeds.
uint32_t CNotifMgrPLG::QueryConsumerOption(uint32_t, uint32_t* value) {
  if (value != nullptr) *value = 1;
  return VEXO_OK;
}

// Accepts any option and value and stores nothing.
uint32_t CNotifMgrPLG::SetConsumerOption(uint32_t, uint32_t) { return VEXO_OK; }

// Exceptions are turned into VEXO_E_FAIL, so none reaches the host's delivering thread.
uint32_t CNotifMgrPLG::OnNotification(HostNotification* notification) {
  if (!IsReady()) return VEXO_E_NOT_READY;
  try {
    return ProcessNotification(notification);
  } catch (const std::exception& error) {
    TraceCaughtException("CNotifMgrPLG::Consume", error.what());
    return VEXO_E_FAIL;
  }
}

// Gives 0 when the notification has no process id, there is no process-history service, the
// process is not found, or an exception is thrown.
uint64_t CNotifMgrPLG::GetProcessUid(HostNotification* notification) {
  try {
    const uint64_t processId = GetNotificationProcessId(notification);
    if (processId == 0 || m_processHistory == nullptr) return 0;
    // Only the low 32 bits of the process id are looked up.
    const auto process =
        VexoPtr<HostProcessObject>::Adopt(m_processHistory->FindProcess(static_cast<uint32_t>(processId)));
    return process != nullptr ? process->GetUid() : 0;
  } catch (const std::exception& error) {
    TraceCaughtException("CNotifMgrPLG::GetProcessUid", error.what());
    return 0;
  }
}

// True lets the notification through and false drops it. Every failure and stopped or disabled
// state answers true.
bool CNotifMgrPLG::FilterRegistryNotification(HostNotification* notification) {
  try {
    LibraryState& library = Library();
    if (library.stopping.load() || !library.enabled.load()) return true;
    // Counts as an in-flight call, so FinalizeLibrary's Close cannot free the controller or
    // services while this runs; a closed gate makes call false, and the notification passes.
    InFlightCall call(library.inFlight);
    if (!call) return true;
    // Registry changes no registry rule asks for, and the agent's own
    // events, are dropped.
    if (!IsRegistryNotificationWanted(notification)) return false;
    // A local copy keeps the controller alive for the rest of the call, even if the library's
    // pointer is cleared.
    const VexoPtr<CIOAController> controller = library.controller;
    if (controller == nullptr) return true;
    // The event is built on the host's thread only to test it; a null event lets the notification
    // through.
    const VexoPtr<CEventBase> event = CreateEventFromNotification(notification, library.services.canonizer.get(),
                                                                  controller->Factories(), controller->Environment());
    if (event == nullptr) return true;
    return !(event->IsAgentProcess() || event->IsDroppedLibraryLoad());
  } catch (const std::exception& error) {
    TraceCaughtException("CNotifMgrPLG::FilterRegistryNotification", error.what());
    return true;
  }
}

}  // namespace Vexo::IoaController
