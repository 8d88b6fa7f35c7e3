// The process-wide registries that turn numbers into events and names: the
// creator of each notification code's event class, the display names of
// notification codes and of operation ids, and the fixed names of operation
// types (the operation rows are the shared vocabulary's,
// controller/util/vocabulary). The controller's start builds them before
// notifications are dispatched; its finaliser frees them after the
// dispatching threads have stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class HostNotification;

namespace Vexo::Controller {

class CEventBase;

// Makes and fills the event of one notification; null when it makes none.
using EventCreator = std::unique_ptr<CEventBase> (*)(HostNotification* notification, uint32_t code);

// Builds the creator map and both name maps and swaps them in, and clears
// the recent-text window of the event fills. A second call rebuilds them
// (with the behaviour object's codes as they are then).
void InitEventRegistries();

// Empties the installed creator map.
void ClearEventCreatorMap();

// The finaliser's part: empties the three maps and clears the recent-text
// window.
void FreeEventRegistries();

// The event of the notification, made by the code's creator and traced;
// null when the code has no creator (or none is built) or the creator makes
// none. The caller owns the event.
std::unique_ptr<CEventBase> CreateEventForCode(HostNotification* notification, uint32_t code);
// The same with the notification's "OLEvent" value read already (its whole
// bytes, at least a record header): the behaviour event is filled from it
// instead of reading it again; empty, or for another creator, as above.
std::unique_ptr<CEventBase> CreateEventForCode(HostNotification* notification, uint32_t code,
                                               std::span<const uint8_t> record);

// A plain base event (nothing filled), for codes whose events carry only
// the base fields.
std::unique_ptr<CEventBase> CreateGenericEvent(HostNotification* notification, uint32_t code);

// The map's name; "ERROR" when the key is absent or its name empty.
std::u16string GetNotificationName(uint32_t code);
std::u16string GetOperationIdName(uint32_t operationId);
// The fixed name of an operation type; "ERROR" for a type without one.
std::u16string GetOperationTypeName(int32_t type);

// Whether the installed creator map has a row for the code (with or
// without a creator).
bool HasEventCreatorRow(uint32_t code);
// The code's creator in the installed map; null when it has none.
EventCreator FindEventCreator(uint32_t code);

}  // namespace Vexo::Controller
