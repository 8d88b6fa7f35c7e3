// The event factory: which event class each notification code becomes, and
// CreateEventFromNotification, the one entry through which the library
// builds an event from a notification.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/vexo_ptr.h"
#include "hostapi/notification.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/notification_operation.h"

namespace Vexo::IoaController {

enum class EventClass { Amsi, AntiExploit, Inyector, AV, Firewall, SessionLogin, UrlMD5, Orlenda, Mitre, WMI };

// A new event of its class with one reference, its enricher attached.
using EventFactory = VexoPtr<CEventBase> (*)(const EventEnvironment& environment);

struct EventClassRow {
  EventClass eventClass;
  std::u16string_view className;
  std::u16string_view enricherName;
  EventFactory factory;
};

// The row of a class.
const EventClassRow& GetEventClassRow(EventClass eventClass);

// Notification code -> event class, fixed once the controller is made.
class EventFactoryMap {
 public:
  // The fixed rows, then: the anti-exploit codes for an agent below
  // 03.20.00.0000 (with a configuration manager), or, from that version on
  // with a detection configuration, its detection codes and the injector
  // report code.
  static EventFactoryMap Build(bool configManagerExists, bool agentAtLeast320,
                               const std::vector<uint32_t>* detectionCodes);

  // The class row of a code; null when the code has none.
  const EventClassRow* Find(uint32_t code) const;
  size_t Size() const { return m_rows.size(); }

 private:
  struct CodeRow {
    uint32_t code;
    const EventClassRow* row;
  };
  std::vector<CodeRow> m_rows;  // by code, each code once
  // The rows of the host's own codes by code offset, so that most look-ups
  // take one load.
  std::array<const EventClassRow*, kHostCodeBlockSize> m_nearRows{};
};

// Builds the event of a notification: the class of its code (a null
// notification has code 0), loaded from the notification and enriched (the
// enricher gets the path canonizer). Null when the code has no class.
// Throws std::bad_alloc when memory runs out.
VexoPtr<CEventBase> CreateEventFromNotification(HostNotification* notification, PathCanonizer* canonizer,
                                                const EventFactoryMap& factories, const EventEnvironment& environment);

class SpareEvents;

// The same, taking a kept event of the class from `spares` when there is
// one (the spares' events were made with `environment`); `eventClass` is
// set to the class of the event built, for giving it back.
VexoPtr<CEventBase> CreateEventFromNotification(HostNotification* notification, PathCanonizer* canonizer,
                                                const EventFactoryMap& factories, const EventEnvironment& environment,
                                                SpareEvents& spares, EventClass& eventClass);

}  // namespace Vexo::IoaController
