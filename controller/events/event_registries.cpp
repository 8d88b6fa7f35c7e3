#include "controller/events/event_registries.h"

#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "controller/events/event_base.h"
#include "controller/events/event_exploit.h"
#include "controller/events/event_orlenda.h"
#include "controller/events/event_trace.h"
#include "controller/events/notification_table.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/time/version_flag_cache.h"
#include "managers/config_manager.h"
#include "managers/controller_hooks.h"
#include "framework/sharded_shared_mutex.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

using CreatorMap = std::map<uint32_t, EventCreator>;
using NameMap = std::map<uint32_t, std::u16string>;

constexpr char16_t kErrorName[] = u"ERROR";

// The installed registries. Built before dispatching starts and freed after
// it stops; a name lookup copies the pointer under the lock and reads without
// it, a creator lookup reads its function under the lock. Every
// notification looks up its creator, from many threads at once: they take
// the lock shared; installing and freeing take it exclusive.
struct Registries {
  CreatorMap creators;
  NameMap notificationNames;
  NameMap operationIdNames;
};

ShardedSharedMutex g_lock;
std::shared_ptr<const Registries> g_registries;

std::shared_ptr<const Registries> Installed() {
  std::shared_lock hold(g_lock);
  return g_registries;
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
  BehaviourHooks().GetHandledCodes(&codes);
  BehaviourHooks().GetSecondaryCodes(&codes);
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
  std::shared_lock hold(g_lock);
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
