#include "controller/events/event_registries.h"

#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "controller/events/event_amsi.h"
#include "controller/events/event_app_control.h"
#include "controller/events/event_attack_product.h"
#include "controller/events/event_av.h"
#include "controller/events/event_base.h"
#include "controller/events/event_clipboard.h"
#include "controller/events/event_decoy.h"
#include "controller/events/event_device_denied.h"
#include "controller/events/event_dns.h"
#include "controller/events/event_exploit.h"
#include "controller/events/event_firewall.h"
#include "controller/events/event_ioc_match.h"
#include "controller/events/event_mapi.h"
#include "controller/events/event_mitre.h"
#include "controller/events/event_orlenda.h"
#include "controller/events/event_remediation.h"
#include "controller/events/event_session_logins.h"
#include "controller/events/event_srf.h"
#include "controller/events/event_trace.h"
#include "controller/events/event_url_malware_detect.h"
#include "controller/events/event_url_md5.h"
#include "controller/events/event_vulnerable_driver.h"
#include "controller/events/event_wmi.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/time/version_flag_cache.h"
#include "framework/managers/config_manager.h"
#include "framework/managers/controller_hooks.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

using CreatorMap = std::map<uint32_t, EventCreator>;
using NameMap = std::map<uint32_t, std::u16string>;

struct CreatorRow {
  uint32_t code;
  EventCreator creator;     // null: the row exists without a creator
  const char* eventClass;   // the class the code's events belong to
};

// The fixed rows, grouped by creator as the controller registers them.
constexpr CreatorRow kCreatorRows[] = {
    {0x00000000, CreateGenericEvent, "CEventBase"},
    {0x00100025, CreateGenericEvent, "CEventBase"},
    {0x00200014, CreateEventOrlenda, "CEventOrlenda"},
    {0x00200015, CreateEventOrlenda, "CEventOrlenda"},
    {0x00200011, nullptr, "-"},
    {0x00200021, CreateEventClipboard, "CEventClipboard"},
    {0x00200018, CreateEventUrlMD5, "CEventUrlMD5"},
    {0x0020001E, CreateEventFirewall, "CEventFirewall"},
    {0x0020001F, CreateEventFirewall, "CEventFirewall"},
    {0x00200027, CreateEventFirewall, "CEventFirewall"},
    {0x00200074, CreateEventFirewall, "CEventFirewall"},
    {0x00200076, CreateEventFirewall, "CEventFirewall"},
    {0x0020000B, CreateEventFirewall, "CEventFirewall"},
    {0x0401C00D, CreateEventFirewall, "CEventFirewall"},
    {0x00100024, CreateEventIOCMatch, "CEventIOCMatch"},
    {0x0300100C, CreateEventSRF, "CEventSRF"},
    {0x0020002B, CreateEventDNS, "CEventDNS"},
    {0x00200050, CreateEventDNS, "CEventDNS"},
    {0x00200040, CreateEventAmsi, "CEventAmsi"},
    {0x00200013, CreateEventAppControl, "CEventAppControl"},
    {0x0020002E, CreateEventSessionLogins, "CEventSessionLogins"},
    {0x0020002D, CreateEventSessionLogins, "CEventSessionLogins"},
    {0x0020002C, CreateEventWMI, "CEventWMI"},
    {0x0020002A, CreateEventWMI, "CEventWMI"},
    {0x0020002F, CreateEventWMI, "CEventWMI"},
    {0x00200030, CreateEventWMI, "CEventWMI"},
    {0x0020003C, CreateEventWMI, "CEventWMI"},
    {0x0020003D, CreateEventWMI, "CEventWMI"},
    {0x0020003E, CreateEventWMI, "CEventWMI"},
    {0x00200051, CreateEventWMI, "CEventWMI"},
    {0x00200053, CreateEventWMI, "CEventWMI"},
    {0x00200056, CreateEventWMI, "CEventWMI"},
    {0x00200057, CreateEventWMI, "CEventWMI"},
    {0x0020005C, CreateEventWMI, "CEventWMI"},
    {0x00200002, CreateEventAV, "CEventAV"},
    {0x00200001, CreateEventAV, "CEventAV"},
    {0x00200019, CreateEventAV, "CEventAV"},
    {0x00200033, CreateEventMAPI, "CEventMAPI"},
    {0x00200034, CreateEventAttackProduct, "EventAttackProduct"},
    {0x00100030, CreateEventRemediation, "CEventRemediation"},
    {0x00200054, CreateEventMitre, "CEventMitre"},
    {0x04017002, CreateEventVulnerableDriver, "CEventVulnerableDriver"},
    {0x0201A001, CreateEventDeviceDenied, "CEventDeviceDenied"},
    {0x04032001, CreateEventUrlMalwareDetect, "CEventUrlMalwareDetect"},
    {0x04033001, CreateEventDecoy, "CEventDecoy"},
};

// Every code is listed once.
template <size_t N>
constexpr bool CodesAreUnique(const CreatorRow (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (rows[i].code == rows[j].code) return false;
    }
  }
  return true;
}
static_assert(CodesAreUnique(kCreatorRows), "a notification code is listed twice");

struct NameRow {
  uint32_t key;
  const char16_t* name;
};

constexpr NameRow kNotificationNames[] = {
    {0x00200021, u"Clipboard"},
    {0x00200060, u"AntiExploit"},
    {0x00200062, u"AntiExploit"},
    {0x00200061, u"AntiExploit/Mitre"},
    {0x00200014, u"ORLENDA_NOTIFICATION"},
    {0x00200015, u"ORLENDA_AUTHORIZATION"},
    {0x00200018, u"URL_MD5"},
    {0x03001004, u"NOTIF_TYPE_ACTIONRESULT"},
    {0x00200002, u"Post Analyze"},
    {0x0010001C, u"NOTIFICATION_ID_ASK_TO_USER_FOR_ACTUATION"},
    {0x00200001, u"Completed Prefetch"},
    {0x00200019, u"Pre Analyze"},
    {0x0020001E, u"CONNECTION_EVENT"},
    {0x00200011, u"DEVICE_EVENT"},
    {0x00100024, u"IoC Match"},
    {0x0020001F, u"CONNECTION_CLOSE"},
    {0x0300100C, u"Upload Result"},
    {0x03001006, u"Analysis Error"},
    {0x00200027, u"NNS_DPIF_RULE_MATCH"},
    {0x0020002C, u"NOTIFICATION_ID_NNS_WMI_PROCESS_CREATION"},
    {0x0020002A, u"NOTIFICATION_ID_NNS_WMI_EVENTS_SENSOR"},
    {0x0020002B, u"DNS_EVENT"},
    {0x0020002E, u"SESSION_LOGINS"},
    {0x0020002D, u"USER_LOGINS"},
    {0x0020002F, u"USER_CREATIONS"},
    {0x00200030, u"GROUP_MODIFICATION"},
    {0x00200013, u"APP_CONTROL"},
    {0x00200040, u"AMSI_BUFFER_SCAN_REQUEST"},
    {0x00100025, u"CONFIDENTIAL_INFORMATION_DETECTED"},
    {0x00000000, u"FAKE_EVENT"},
    {0x00200050, u"DNS_TUNNELING"},
    {0x00200033, u"INTERCEPTION_MAPI_CONFINFO_EXT_MSG_ATTACH"},
    {0x00200034, u"ATTACK_PRODUCT"},
    {0x0020003C, u"USER_PASSWORD_RESET_ATTEMPT"},
    {0x0020003D, u"SERVICE_INSTALLATION"},
    {0x0020003E, u"USER_ACCOUNT_CHANGED"},
    {0x00200051, u"WMI_MONITOR"},
    {0x00100030, u"REMEDIATION_ACTION"},
    {0x00200054, u"NOTIFICATION_ID_INTERCEPTION_MITRE_NOTIFICATION"},
    {0x00200053, u"LOGIN_ATTEMP"},
    {0x00200056, u"SCHEDULER_TASKS"},
    {0x00200057, u"LOGIN_SPECIAL_PRIVILEGES_ASSIGNED"},
    {0x0020005C, u"WFP_FILTER_OPERATION"},
    {0x04017002, u"LOAD_VULNERABLE_DRIVER"},
    {0x00200074, u"NAC_REPORT"},
    {0x00200076, u"ADVANCED_NETWORK_TELEMETRY"},
    {0x0201A001, u"DEVICE_DENIED_ID"},
    {0x0020000B, u"IDS_REPORT"},
    {0x04032001, u"BLOCK_URL"},
    {0x04033001, u"DECOY_DETECTION"},
    {0x0401C00D, u"DPIF_DETECTION"},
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

NameMap BuildNameMap(const OperationNames& names) {
  NameMap map;
  for (const std::span<const OperationNameRow> rows : {names.shared, names.own}) {
    for (const OperationNameRow& row : rows) {
      map.insert_or_assign(row.number, std::u16string(row.name));
    }
  }
  return map;
}

CreatorMap BuildEventCreatorMap() {
  CreatorMap map;
  for (const CreatorRow& row : kCreatorRows) {
    map.insert_or_assign(row.code, row.creator);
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
  registries->notificationNames = BuildNameMap(kNotificationNames);
  registries->operationIdNames = BuildNameMap(BehaviourControllerOperationIdNames());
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
  // A negative type has no name.
  const OperationNameRow* row =
      type >= 0 ? BehaviourControllerOperationTypeNames().Find(static_cast<uint32_t>(type)) : nullptr;
  return row != nullptr ? std::u16string(row->name) : std::u16string(kErrorName);
}

}  // namespace Vexo::Controller
