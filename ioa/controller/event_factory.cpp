/*
 * Turns host notifications into IOA events. A code-to-class map, built once, picks the event class
 * for each notification code, and that class's row names its factory. The new or reused event is
 * loaded from the notification and then handed to its class's enricher. EventFactoryMap::Build
 * must run first; after that its map is only read, through Find, by both
 * CreateEventFromNotification overloads. The second overload takes an event from SpareEvents
 * before making a new one, and hands the event back if filling it throws.
 */
#include "ioa/controller/event_factory.h"

#include <algorithm>
#include <map>

#include "ioa/controller/controller_trace.h"
#include "ioa/controller/event_amsi.h"
#include "ioa/controller/event_av.h"
#include "ioa/controller/event_enrichers.h"
#include "ioa/controller/event_exploit.h"
#include "ioa/controller/event_firewall.h"
#include "ioa/controller/event_mitre.h"
#include "ioa/controller/event_orlenda.h"
#include "ioa/controller/spare_events.h"
#include "ioa/controller/event_session_login.h"
#include "ioa/controller/event_url_md5.h"
#include "ioa/controller/event_vocabulary.h"
#include "ioa/controller/event_wmi.h"
#include "ioa/engine/data_access.h"

namespace Vexo::IoaController {

namespace {

// clang-format off
const EventClassRow kEventClasses[] = {
    {EventClass::Amsi,         u"CEventAmsi",         u"CEventAmsiEnrich",         &CEventAmsi::Create},
    {EventClass::AntiExploit,  u"CEventAntiExploit",  u"CEventAntiExploitEnrich",  &CEventAntiExploit::Create},
    {EventClass::Inyector,     u"CEventInyector",     u"CEventInyectorEnrich",     &CEventInyector::Create},
    {EventClass::AV,           u"CEventAV",           u"CAVEnrichEvent",           &CEventAV::Create},
    {EventClass::Firewall,     u"CEventFirewall",     u"CFirewallEnrichEvent",     &CEventFirewall::Create},
    {EventClass::SessionLogin, u"CEventSessionLogin", u"CEventSessionLoginEnrich", &CEventSessionLogin::Create},
    {EventClass::UrlMD5,       u"CEventUrlMD5",       u"CEventURLMD5Enrich",       &CEventUrlMD5::Create},
    {EventClass::Orlenda,      u"CEventOrlenda",      u"COrlendaEnrichEvent",      &CEventOrlenda::Create},
    {EventClass::Mitre,        u"CEventMitre",        u"CMitreEnrichEvent",        &CEventMitre::Create},
    {EventClass::WMI,          u"CEventWMI",          u"CWMIEnrichEvent",          &CEventWMI::Create},
};

// A code and the class it becomes. Build copies these rows into its map before any optional codes,
// so a fixed class always wins over a later one.
struct CodeClassRow {
  uint32_t code;
  EventClass eventClass;
};

// The fixed rows, in their order.
constexpr CodeClassRow kFixedRows[] = {
    {0x200014, EventClass::Orlenda},
    {0x200015, EventClass::Orlenda},
    {0x20002C, EventClass::WMI},
    {0x20002A, EventClass::WMI},
    {0x20002F, EventClass::WMI},
    {0x200030, EventClass::WMI},
    {0x20003C, EventClass::WMI},
    {0x20003D, EventClass::WMI},
    {0x20003E, EventClass::WMI},
    {0x200051, EventClass::WMI},
    {0x200053, EventClass::WMI},
    {0x200056, EventClass::WMI},
    {0x200057, EventClass::WMI},
    {0x20005C, EventClass::WMI},
    {0x200054, EventClass::Mitre},
    {0x200040, EventClass::Amsi},
    {0x20002E, EventClass::SessionLogin},
    {0x200018, EventClass::UrlMD5},
    {0x200002, EventClass::AV},
    {0x200001, EventClass::AV},
    {0x20001E, EventClass::Firewall},
    {0x20001F, EventClass::Firewall},
    {0x200027, EventClass::Firewall},
    {0x200076, EventClass::Firewall},
};
// clang-format on
static_assert(std::size(kFixedRows) == 24);

// These codes get the AntiExploit class only when there is a configuration manager and
// agentAtLeast320 is false. In that case no detection codes and no injector report code are added.
constexpr uint32_t kAntiExploitCodes[] = {0x200060, 0x200061};
// Added as Inyector together with the detection codes, and only when those are added.
constexpr uint32_t kInjectorReportCode = 0x1018001;

}  // namespace

// A linear search over the ten rows. A class with no row falls back to the first (Amsi) row
// instead of failing.
const EventClassRow& GetEventClassRow(EventClass eventClass) {
  for (const EventClassRow& row : kEventClasses) {
    if (row.eventClass == eventClass) return row;
  }
  return kEventClasses[0];  // every class has a row
}

EventFactoryMap EventFactoryMap::Build(bool configManagerExists, bool agentAtLeast320,
                                       const std::vector<uint32_t>* detectionCodes) {
  // A code named twice keeps its first class.
  std::map<uint32_t, EventClass> classes;
  // emplace leaves an existing key alone. For example, a detection code 0x200002 added later stays
  // AV, the class of its fixed row.
  for (const CodeClassRow& row : kFixedRows) classes.emplace(row.code, row.eventClass);
  // Without a configuration manager, the detection codes are used whatever the agent version. A
  // null list adds no extra codes, not even the injector report code.
  if (configManagerExists && !agentAtLeast320) {
    for (uint32_t code : kAntiExploitCodes) classes.emplace(code, EventClass::AntiExploit);
  } else if (detectionCodes != nullptr) {
    for (uint32_t code : *detectionCodes) classes.emplace(code, EventClass::Inyector);
    classes.emplace(kInjectorReportCode, EventClass::Inyector);
  }
  // Looked up per notification: one sorted array holding the class rows.
  EventFactoryMap map;
  map.m_rows.reserve(classes.size());
  // std::map iterates in ascending code order, so m_rows comes out sorted with each code once, as
  // the binary search in Find needs.
  for (const auto& [code, eventClass] : classes) {
    map.m_rows.push_back({code, &GetEventClassRow(eventClass)});
    // The subtraction is unsigned, so a code below kHostCodeBlock wraps to a huge value and fails
    // the bound. Only codes inside the block get a direct slot. The pointer points into the static
    // kEventClasses, so it stays valid when the map is moved.
    if (code - kHostCodeBlock < map.m_nearRows.size()) map.m_nearRows[code - kHostCodeBlock] = map.m_rows.back().row;
  }
  return map;
}

const EventClassRow* EventFactoryMap::Find(uint32_t code) const {
  // Inside the block the slot is the answer, null included, with no search. Build stored every
  // mapped code in that range there.
  if (code - kHostCodeBlock < m_nearRows.size()) return m_nearRows[code - kHostCodeBlock];
  const auto found = std::lower_bound(m_rows.begin(), m_rows.end(), code,
                                      [](const CodeRow& row, uint32_t wanted) { return row.code < wanted; });
  // lower_bound gives the first row whose code is not below the one wanted; it is a match only
  // when the codes are equal.
  if (found == m_rows.end() || found->code != code) return nullptr;
  return found->row;
}

namespace {

// Loads and enriches an event of the row's class (new, or reset with its
// enricher kept); the caller keeps its reference.
void FillEventFromNotification(CEventBase& event, HostNotification* notification, uint32_t code,
                               PathCanonizer* canonizer) {
  // A null notification leaves the event as it was made, neither loaded nor enriched.
  if (notification == nullptr) return;

  // Loading must come before enriching, because the enricher works on the event after it has read
  // the notification.
  event.LoadFromNotification(notification, code);
  if (IEnrichEvent* enricher = event.Enricher()) {
    enricher->Enrich(notification, code, &event, canonizer);
  }

  const Os::TraceProvider& trace = ControllerTrace();
  // The fields are read only when verbose event tracing is on, so the reads cost nothing
  // otherwise. Operation id and type fall back to 0 and kOperationLast when they cannot be read.
  if (trace.IsEnabled(kTraceFlagEvents, Os::kTraceLevelVerbose)) {
    const uint32_t operationId = Ioa::ReadField<uint32_t>(event, kFieldOperationId, 0);
    const uint32_t operationType = Ioa::ReadField<uint32_t>(event, kFieldOperationType, kOperationLast);
    trace.Message(
        kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
        "event of {} {}: operation id {} {}, type {} {}, event id {}, target {}, image {}, user {}, "
        "canonical target {}, canonical image {}, canonical second path {}",
        Os::Hex(code), GetNotificationName(code), operationId, GetOperationIdName(static_cast<int32_t>(operationId)),
        operationType, GetOperationTypeName(operationType), Ioa::ReadField<uint64_t>(event, kFieldEventId, 0),
        Ioa::ReadField<std::u16string>(event, kFieldTargetPath), Ioa::ReadField<std::u16string>(event, kFieldImagePath),
        Ioa::ReadField<std::u16string>(event, kFieldUser),
        Ioa::ReadField<std::u16string>(event, kFieldCanonicalTargetPath),
        Ioa::ReadField<std::u16string>(event, kFieldCanonicalImagePath), Ioa::ReadField<std::u16string>(event, 28));
  }
}

VexoPtr<CEventBase> NewEventOfRow(const EventClassRow& row, const EventEnvironment& environment) {
  // A factory may return null. In that case no enricher is attached and both callers return null.
  VexoPtr<CEventBase> event = row.factory(environment);
  if (event != nullptr) event->AttachEnricher(MakeEnricher(row.eventClass));
  return event;
}

}  // namespace

VexoPtr<CEventBase> CreateEventFromNotification(HostNotification* notification, PathCanonizer* canonizer,
                                                const EventFactoryMap& factories, const EventEnvironment& environment) {
  // A null notification is looked up as code 0 and yields null unless code 0 has a row.
  const uint32_t code = notification != nullptr ? notification->GetCode() : 0;
  const EventClassRow* row = factories.Find(code);
  if (row == nullptr) return nullptr;
  VexoPtr<CEventBase> event = NewEventOfRow(*row, environment);
  if (event == nullptr) return nullptr;
  FillEventFromNotification(*event, notification, code, canonizer);
  return event;
}

VexoPtr<CEventBase> CreateEventFromNotification(HostNotification* notification, PathCanonizer* canonizer,
                                                const EventFactoryMap& factories, const EventEnvironment& environment,
                                                SpareEvents& spares, EventClass& eventClass) {
  const uint32_t code = notification != nullptr ? notification->GetCode() : 0;
  const EventClassRow* row = factories.Find(code);
  if (row == nullptr) return nullptr;
  // Set before the event is obtained, so the caller learns the class even when the result is null.
  eventClass = row->eventClass;
  // A kept event of the class is reused when there is one; only otherwise is a new one made with
  // the environment.
  VexoPtr<CEventBase> event = spares.Take(row->eventClass);
  if (event == nullptr) event = NewEventOfRow(*row, environment);
  if (event == nullptr) return nullptr;
  // The catch makes sure a failure while filling does not lose the event: it returns to the spares
  // and the exception is rethrown unchanged.
  try {
    FillEventFromNotification(*event, notification, code, canonizer);
  } catch (...) {
    // The event goes back to its place (or frees it) before the failure
    // goes on to the caller.
    spares.Give(row->eventClass, std::move(event));
    throw;
  }
  return event;
}

}  // namespace Vexo::IoaController
