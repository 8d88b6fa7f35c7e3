// The event-log state of every event id (whether its line was written, and
// when) and the pending decorations of events. The state map is shared by
// every user that opened it by name and lives from the first opener to the
// last closer; writers reach it through a counted pointer, so a close never
// frees it under a writer that still reads it. The decorations live as long
// as the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;

// Event-log states.
inline constexpr int32_t kEventLogPending = -1;
inline constexpr int32_t kEventLogWritten = 0;
inline constexpr int32_t kEventLogNotWritten = 1;
inline constexpr int32_t kEventLogWrittenAgain = 2;
inline constexpr int32_t kEventLogWrittenLate = 3;
inline constexpr int32_t kEventLogWrittenUnknown = 4;
inline constexpr int32_t kEventLogNotWrittenUnknown = 5;
inline constexpr int32_t kEventLogNoEntry = -2;

inline constexpr size_t kEventLogMostEntries = 2'500'000;
inline constexpr size_t kEventLogTrimmedEntries = 750'000;

// The shared map's name for the process, "Local\MapEventLog_1".
const std::string& EventLogMapName();

// Opens this load's use of the shared map (made by the first opener) and
// closes it (the last closer frees it). Both are idempotent per load.
void OpenEventLogMapUse();
void CloseEventLogMapUse();
bool EventLogMapEnabled();

// A primary active scope's event goes pending unless it has an entry.
// False when the map is not open (the scope never goes pending).
bool EnterPendingEventLog(uint64_t eventId);
void MarkEventLogged(uint64_t eventId, bool primary);
void MarkEventNotLogged(uint64_t eventId);
int32_t GetEventLogState(uint64_t eventId);
size_t EventLogEntryCount();

// Decorations: the UTF-8 "first;second" text per event id.
uint32_t StoreEventDecoration(uint64_t eventId, std::string text);
// The stored text, ";" when there is none.
std::string GetEventDecoration(uint64_t eventId);
void RemoveEventDecoration(uint64_t eventId);
void ClearEventDecorationsForTesting();

// The kind-444 line of an event's decoration text: the current log time,
// the text, the log time of the event's own time (as the host time service
// keeps it) and a state value, 1 while the event's line is pending or
// written, `mode` + 2 after it was not written (record type 0x66C then), -1
// when the map knows nothing of the event. No line for an event that was
// never pending, or whose time the host's time service does not hold
// (without the service the event's time is 0). A sent line marks the
// event logged. Always true.
bool WriteDecorationLine(uint64_t eventId, std::u16string_view text, uint8_t mode);

// The end of an operation whose event may carry a decoration: state 1 has
// the line written again (record type 0x66C) with the decoration; state 0
// writes the decoration line. Answers whether a line was written again.
bool RelogEventWithDecoration(COperationInfoBase& operation, uint64_t eventId);

}  // namespace Vexo::Controller
