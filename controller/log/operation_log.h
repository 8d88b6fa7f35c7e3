// The hand-over of an acted operation to the behaviour log writers.
//
// The controller core calls LogOperation for every operation it has finished
// acting on (queue workers, notification handlers that log at once, the MD5
// queue, the stop). It reads the logging switch, chooses the writer by the
// operation's type, writes the follow-up lines and commits the operation's
// event-log scope with whether a line went out. The re-log road
// (OperationToLineKind) writes an operation's line again through the writer
// of its line kind.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// Answers 1 when a line was written for the operation, 0 when none was (the
// logging switch is off, there is no log object, the operation is null or
// its writer wrote nothing).
int32_t LogOperation(COperationInfoBase* operation);

// The writer choice, the follow-up lines, the verdict signal and the commit
// of the operation's scope. `flag` is handed to the skip filter.
bool DispatchOperationLog(COrlendaLog& log, COperationInfoBase& operation, uint32_t flag);

// Whether the verdict calls for an immediate delivery of the event's lines:
// process and image types unless known good (state 1, or 8 without the
// behaviour's mark and switches), every type in an alert state (2, 3, 6,
// 7) of its record or of its analysis.
bool IsUrgentVerdict(uint32_t type, uint8_t state, uint8_t analysisState, uint64_t combinedFlags);

// The line kind of an operation type on the re-log road; -1 for none.
int32_t LineKindOfOperationType(uint32_t operationType);

// Writes the operation's line again with `recordType` through the writer of
// its line kind, and commits its scope (except for kind 45, whose writer
// does). False when the type has no kind or no line was written.
bool OperationToLineKind(uint32_t recordType, COperationInfoBase& operation);

// The kind-1 re-log writer.
bool RelogGenericLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

}  // namespace Vexo::Controller
