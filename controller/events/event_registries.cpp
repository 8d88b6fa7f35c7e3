#include "controller/events/event_registries.h"

#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "controller/events/event_base.h"
#include "controller/events/event_exploit.h"
#include "controller/events/event_orlenda.h"
#include "controller/events/event_trace.h"
#include "controller/events/notification_table.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/time/version_flag_cache.h"
#include "framework/config_manager.h"
#include "framework/controller_hooks.h"

namespace Vexo::Controller {
namespace {

using CreatorMap = std::map<uint32_t, EventCreator>;
using NameMap = std::map<uint32_t, std::u16string>;

struct NameRow {
  uint32_t key;
  const char16_t* name;
};

constexpr NameRow kOperationIdNames[] = {
    {10001, u"E_DICT_OPERATION_ID_FILE_PRE_OPEN"},
    {10002, u"E_DICT_OPERATION_ID_FILE_POST_OPEN"},
    {10003, u"E_DICT_OPERATION_ID_FILE_PRE_CREATE"},
    {10004, u"E_DICT_OPERATION_ID_FILE_POST_CREATE"},
    {10005, u"E_DICT_OPERATION_ID_FILE_PRE_DELETE"},
    {10006, u"E_DICT_OPERATION_ID_FILE_POST_DELETE"},
    {10007, u"E_DICT_OPERATION_ID_FILE_PRE_RENAME"},
    {10008, u"E_DICT_OPERATION_ID_FILE_POST_RENAME"},
    {10009, u"E_DICT_OPERATION_ID_FILE_PRE_WRITE"},
    {10010, u"E_DICT_OPERATION_ID_FILE_POST_WRITE"},
    {10011, u"E_DICT_OPERATION_ID_FILE_POST_CLOSE"},
    {10012, u"E_DICT_OPERATION_ID_FILE_POST_VOLUME_MOUNT"},
    {10013, u"E_DICT_OPERATION_ID_FILE_POST_VOLUME_DISMOUNT"},
    {11001, u"E_DICT_OPERATION_ID_PROCESS_CREATE"},
    {11002, u"E_DICT_OPERATION_ID_PROCESS_END"},
    {11003, u"E_DICT_OPERATION_ID_PROCESS_PRE_OPEN"},
    {11004, u"E_DICT_OPERATION_ID_PROCESS_POST_OPEN"},
    {11005, u"E_DICT_OPERATION_ID_PROCESS_PRE_LOAD_IMAGE"},
    {11006, u"E_DICT_OPERATION_ID_PROCESS_POST_LOAD_IMAGE"},
    {11007, u"E_DICT_OPERATION_ID_PROCESS_ENUMERATION"},
    {40061, u"E_DICT_OPERATION_ID_DEVICE_PRE_OPEN"},
    {40062, u"E_DICT_OPERATION_ID_DEVICE_POST_OPEN"},
    {40063, u"E_DICT_OPERATION_ID_DEVICE_PRE_READ"},
    {40064, u"E_DICT_OPERATION_ID_DEVICE_POST_READ"},
    {40065, u"E_DICT_OPERATION_ID_DEVICE_PRE_WRITE"},
    {40066, u"E_DICT_OPERATION_ID_DEVICE_POST_WRITE"},
    {40067, u"E_DICT_OPERATION_ID_DEVICE_STARTED"},
    {40068, u"E_DICT_OPERATION_ID_DEVICE_REMOVED"},
    {40069, u"E_DICT_OPERATION_ID_DEVICE_STOPPED"},
    {40070, u"E_DICT_OPERATION_ID_DEVICE_REMOVED_BY_SURPRISE"},
    {40071, u"E_DICT_OPERATION_ID_DEVICE_OPERATION_DENIED"},
    {40072, u"E_DICT_OPERATION_ID_DEVICE_WRITABLE_CHECK"},
    {40073, u"E_DICT_OPERATION_ID_DEVICE_REPORT"},
    {41001, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_THALREN"},
    {41002, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_ZOV"},
    {41003, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_UNKNOWN"},
    {41004, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_THALRENGROUPED"},
    {41005, u"E_DICT_OPERATION_ID_PROTECTOR_AUTHORIZATION_THALREN"},
    {40031, u"E_DICT_OPERATION_ID_NETWORK_OPEN_CONNECTION"},
    {11501, u"E_DICT_OPERATION_ID_THREAD_CREATE"},
    {11502, u"E_DICT_OPERATION_ID_THREAD_END"},
    {11503, u"E_DICT_OPERATION_ID_THREAD_PRE_OPEN"},
    {11504, u"E_DICT_OPERATION_ID_THREAD_POST_OPEN"},
    {30001, u"E_DICT_OPERATION_ID_REGISTRY_PRE_CREATE_KEY"},
    {30002, u"E_DICT_OPERATION_ID_REGISTRY_POST_CREATE_KEY"},
    {30003, u"E_DICT_OPERATION_ID_REGISTRY_PRE_OPEN_KEY"},
    {30004, u"E_DICT_OPERATION_ID_REGISTRY_POST_OPEN_KEY"},
    {30005, u"E_DICT_OPERATION_ID_REGISTRY_PRE_SET_VALUE"},
    {30006, u"E_DICT_OPERATION_ID_REGISTRY_POST_SET_VALUE"},
    {30007, u"E_DICT_OPERATION_ID_REGISTRY_PRE_DELETE_KEY"},
    {30008, u"E_DICT_OPERATION_ID_REGISTRY_POST_DELETE_KEY"},
    {30009, u"E_DICT_OPERATION_ID_REGISTRY_PRE_DELETE_VALUE"},
    {30010, u"E_DICT_OPERATION_ID_REGISTRY_POST_DELETE_VALUE"},
    {30011, u"E_DICT_OPERATION_ID_REGISTRY_PRE_RENAME_KEY"},
    {30012, u"E_DICT_OPERATION_ID_REGISTRY_POST_RENAME_KEY"},
    {30013, u"E_DICT_OPERATION_ID_REGISTRY_PRE_ENUM_KEY"},
    {30014, u"E_DICT_OPERATION_ID_REGISTRY_POST_ENUM_KEY"},
    {30015, u"E_DICT_OPERATION_ID_REGISTRY_PRE_ENUM_VALUE"},
    {30016, u"E_DICT_OPERATION_ID_REGISTRY_POST_ENUM_VALUE"},
    {30017, u"E_DICT_OPERATION_ID_REGISTRY_PRE_QUERY_KEY"},
    {30018, u"E_DICT_OPERATION_ID_REGISTRY_POST_QUERY_KEY"},
    {30019, u"E_DICT_OPERATION_ID_REGISTRY_PRE_QUERY_VALUE"},
    {30020, u"E_DICT_OPERATION_ID_REGISTRY_POST_QUERY_VALUE"},
    {10016, u"E_DICT_OPERATION_ID_FILE_PRE_CHANGE_ATTRIBUTES"},
    {10017, u"E_DICT_OPERATION_ID_FILE_POST_CHANGE_ATTRIBUTES"},
    {10018, u"E_DICT_OPERATION_ID_FILE_PRE_OVERWRITE"},
    {10019, u"E_DICT_OPERATION_ID_FILE_POST_OVERWRITE"},
    {10026, u"E_DICT_OPERATION_ID_FILE_POST_READ"},
    {10027, u"E_DICT_OPERATION_ID_FILE_WRITE_FROM_LAN_SHARING"},
    {10028, u"E_DICT_OPERATION_ID_FILE_FULL_READ"},
    {10029, u"E_DICT_OPERATION_ID_FILE_WRITE_WITHIN_TRANSACTION"},
    {10030, u"E_DICT_OPERATION_ID_FILE_READ_FROM_LAN_SHARING"},
    {40026, u"MSG_NNS_ANALYZABLE_ELEMENT"},
    {40032, u"E_DICT_OPERATION_ID_NETWORK_LISTEN_PORT"},
    {41006, u"E_DICT_OPERATION_ID_PROTECTOR_NOTIFICATION_SELFPROTECTION"},
    {41007, u"E_DICT_OPERATION_ID_AMSI"},
};

constexpr NameRow kOperationTypeNames[] = {
    {0, u"CREATEPROCESS"},
    {1, u"PECREATED"},
    {2, u"PEMODIFIED"},
    {3, u"LIBRARYLOADED"},
    {4, u"SERVICEINSTALLED"},
    {5, u"PEMAPPEDFORWRITE"},
    {6, u"PEDELETED"},
    {7, u"PERENAMED"},
    {8, u"DIRCREATED"},
    {9, u"CMPCREATED"},
    {10, u"CMPOPENED"},
    {11, u"REGKEYEXECREATED"},
    {12, u"REGKEYEXEMODIFIED"},
    {13, u"SOFTWARE_INSTALLED"},
    {14, u"SOFTWARE_UNINSTALLED"},
    {15, u"PE_NEVERSEEN"},
    {16, u"PE_URLDOWNLOADTOFILE"},
    {17, u"CREATEREMOTETHREAD"},
    {18, u"KILLPROCESS"},
    {19, u"HOSTSMODIFIED"},
    {20, u"SETWINHOOK"},
    {21, u"UNHOOKWINHOOK"},
    {22, u"CREATESERVICEDRV"},
    {23, u"OPENSERVICEDRV"},
    {24, u"SOCKET_USED"},
    {25, u"SAM_ACCESS"},
    {26, u"FILE_MONITORED"},
    {27, u"EXPLOIT_VBS"},
    {28, u"EXPLOIT_PYT"},
    {29, u"EXPLOIT_RUB"},
    {30, u"EXPLOIT_SNIFFER"},
    {31, u"EXPLOIT_WSASTARTUP"},
    {32, u"EXPLOIT_INTERNETREADFILE"},
    {33, u"REGISTRY_MONITORED"},
    {34, u"EXPLOIT_CMD"},
    {36, u"NOPECREATED"},
    {37, u"NOPERENAMED"},
    {38, u"ENDPROCESS"},
    {39, u"EXE_OPENED_SPECIAL_PROC"},
    {40, u"IOC_MATCH"},
    {41, u"CONNECTION_TRAFFIC"},
    {42, u"FILE_UPLOADED"},
    {43, u"EXPLOIT_HEUHOOK"},
    {44, u"CLIPBOARD_COPY"},
    {45, u"CLIPBOARD_PASTE"},
    {46, u"ON_CREATE_PROCESS"},
    {47, u"CLOSEMODIFIED_IC"},
    {48, u"CLOSEREADALL_IC"},
    {49, u"ICDELETED"},
    {50, u"ICOPENED"},
    {51, u"ICRENAMED"},
    {52, u"ICON_DEMAND"},
    {53, u"DPIF_MATCH"},
    {54, u"WMI_CREATEPROC"},
    {55, u"WMI_COMMAND_LINE_EVENT"},
    {56, u"WMI_ACTIVE_SCRIPT_EVENT"},
    {57, u"WMI_STD_PERSISTENCE_SUBSCRIPTION"},
    {58, u"DEVICE_CONTROL"},
    {59, u"SESSION_LOGINS"},
    {60, u"DNS_NOTIF"},
    {61, u"OPENPROCESS"},
    {62, u"WMI_USER_CREATIONS"},
    {63, u"WMI_USER_GROUP_MODIFICATION"},
    {64, u"OPEN_ON_ACCESS_FILE"},
    {65, u"CLOSEMODIFIED_NOPE_SCRIPT"},
    {66, u"CREATEFILE_IN_AUTORUN_PATH"},
    {67, u"CLOSEMODIFIEDFILE_IN_AUTORUN_PATH"},
    {68, u"CREATEKEY_IN_AUTORUN_KEY"},
    {69, u"MODIFYVALUE_IN_AUTORUN_KEY"},
    {70, u"APP_CONTROL"},
    {71, u"FILES_OUTSIDE"},
    {73, u"OPEN_LISTEN_PORT"},
    {74, u"DNS_TUNNELING"},
    {75, u"MAPI_CONFINFO_EXT_MSG_ATTACH"},
    {76, u"ATTACK_PRODUCT"},
    {77, u"WMI_USER_PASSWORD_RESET_ATTEMPT"},
    {78, u"WMI_SERVICE_INSTALLATION"},
    {79, u"WMI_USER_ACCOUNT_CHANGED"},
    {80, u"MSI_OPEN"},
    {81, u"MSI_EXEC_CREATE_FILE"},
    {82, u"WMI_MONITOR"},
    {83, u"REMEDIATION_ACTION"},
    {84, u"WMI_LOGIN_ATTEMP"},
    {85, u"WMI_SCHESDULER_TASKS"},
    {86, u"WMI_LOGIN_SPECIAL_PRIVILEGES"},
    {89, u"LOAD_VULNERABLE_DRIVER"},
    {90, u"NAC_REPORT"},
    {94, u"IDS_REPORT"},
    {95, u"BLOCK_URL"},
    {96, u"DECOY_DETECTION"},
    {97, u"DPIF_DETECTION"},
    {200, u"MITRE_READ_COMPLETE"},
    {201, u"MITRE_CREATE_FILE"},
    {202, u"MITRE_MODIFY_FILE"},
    {203, u"MITRE_LOAD_IMAGE"},
    {204, u"MITRE_EXPLOIT"},
    {205, u"MITRE_REGISTRY"},
    {206, u"MITRE_AMSI"},
    {207, u"MITRE_LOAD_DRIVER"},
    {208, u"MITRE_NOPE_DELETED"},
    {209, u"MITRE_AT_NETWORK"},
    {210, u"MITRE_DIR_DELETED"},
    {211, u"MITRE_CMD"},
    {556, u"OPERATION_LAST"},
};

constexpr char16_t kErrorName[] = u"ERROR";

// The installed registries. Built before dispatching starts and freed after
// it stops; a name lookup copies the pointer under the lock and reads without
// it, a creator lookup reads its function under the lock.
struct Registries {
  CreatorMap creators;
  NameMap notificationNames;
  NameMap operationIdNames;
};

std::mutex g_lock;
std::shared_ptr<const Registries> g_registries;

std::shared_ptr<const Registries> Installed() {
  std::lock_guard hold(g_lock);
  return g_registries;
}

template <size_t N>
NameMap BuildNameMap(const NameRow (&rows)[N]) {
  NameMap map;
  for (const NameRow& row : rows) {
    map.insert_or_assign(row.key, row.name);
  }
  return map;
}

CreatorMap BuildEventCreatorMap() {
  CreatorMap map;
  for (const NotificationRow& row : NotificationRows()) {
    if (row.event.listed) map.insert_or_assign(row.code, row.event.creator);
  }
  // The behaviour object's codes go to the injector or the anti-exploit
  // creator; written last, so that they replace a fixed row of the same
  // code.
  // The version gate is decided here, once for the library's life.
  CConfigMgrPLG* manager = ConfigManagerInstance();
  const bool injector = VersionFlagCache::Get(manager != nullptr ? manager->Store() : nullptr);
  const EventCreator behaviourCreator = injector ? CreateEventInyector : CreateEventAntiExploit;
  std::vector<uint32_t> codes;
  BehaviorHooks().GetHandledCodes(&codes);
  BehaviorHooks().GetSecondaryCodes(&codes);
  for (const uint32_t code : codes) {
    map.insert_or_assign(code, behaviourCreator);
  }
  EventTrace().Message(kTraceFlagEvents, Os::kTraceLevelInformation, kTraceBehaviourCodes,
                       "{} behaviour codes registered for {}", codes.size(),
                       injector ? "CEventInyector" : "CEventAntiExploit");
  return map;
}

NameMap BuildNotificationNameMap() {
  NameMap map;
  for (const NotificationRow& row : NotificationRows()) {
    if (row.name != nullptr) map.insert_or_assign(row.code, row.name);
  }
  return map;
}

std::u16string NameOf(const NameMap& map, uint32_t key) {
  const auto found = map.find(key);
  if (found == map.end() || found->second.empty()) {
    return kErrorName;
  }
  return found->second;
}

}  // namespace

void InitEventRegistries() {
  auto registries = std::make_shared<Registries>();
  registries->creators = BuildEventCreatorMap();
  registries->notificationNames = BuildNotificationNameMap();
  registries->operationIdNames = BuildNameMap(kOperationIdNames);
  {
    std::lock_guard hold(g_lock);
    g_registries = std::move(registries);
  }
  RecentTextWindow::EventWindow().Clear();
}

void ClearEventCreatorMap() {
  std::lock_guard hold(g_lock);
  if (g_registries == nullptr) {
    return;
  }
  auto registries = std::make_shared<Registries>(*g_registries);
  registries->creators.clear();
  g_registries = std::move(registries);
}

void FreeEventRegistries() {
  {
    std::lock_guard hold(g_lock);
    g_registries.reset();
  }
  RecentTextWindow::EventWindow().Clear();
}

bool HasEventCreatorRow(uint32_t code) {
  const auto registries = Installed();
  return registries != nullptr && registries->creators.contains(code);
}

std::unique_ptr<CEventBase> CreateEventForCode(HostNotification* notification, uint32_t code) {
  return CreateEventForCode(notification, code, {});
}

std::unique_ptr<CEventBase> CreateEventForCode(HostNotification* notification, uint32_t code,
                                               std::span<const uint8_t> record) {
  const EventCreator creator = FindEventCreator(code);
  if (creator == nullptr) {
    return nullptr;
  }
  std::unique_ptr<CEventBase> event = !record.empty() && creator == CreateEventOrlenda
                                          ? CreateEventOrlendaFromRecord(notification, code, record)
                                          : creator(notification, code);
  // The generic creator traces its event itself.
  if (event != nullptr && creator != CreateGenericEvent) {
    event->TraceSummary(code);
  }
  return event;
}

std::unique_ptr<CEventBase> CreateGenericEvent(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventBase>();
  event->FillFromNotification(notification, code);
  event->TraceSummary(code);
  return event;
}

EventCreator FindEventCreator(uint32_t code) {
  // A creator is a plain function: it is read under the lock, with no
  // count taken on the registries (every notification asks).
  std::lock_guard hold(g_lock);
  if (g_registries == nullptr) return nullptr;
  const auto found = g_registries->creators.find(code);
  return found != g_registries->creators.end() ? found->second : nullptr;
}

std::u16string GetNotificationName(uint32_t code) {
  const auto registries = Installed();
  return registries != nullptr ? NameOf(registries->notificationNames, code) : std::u16string(kErrorName);
}

std::u16string GetOperationIdName(uint32_t operationId) {
  const auto registries = Installed();
  return registries != nullptr ? NameOf(registries->operationIdNames, operationId) : std::u16string(kErrorName);
}

std::u16string GetOperationTypeName(int32_t type) {
  for (const NameRow& row : kOperationTypeNames) {
    if (static_cast<int64_t>(row.key) == type) {
      return row.name;
    }
  }
  return kErrorName;
}

}  // namespace Vexo::Controller
