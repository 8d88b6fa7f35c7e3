// The process record line of what an antivirus action came to (a file
// cleaned, deleted, quarantined or restored): read from the action-result
// notification, completed from the answers the controller kept for the
// file's path and from the process history, and written as one kind-99 (or
// 199) line. Also the information block that goes with the host analysis
// request of a blocked process start.
#pragma once

#include <cstdint>

#include "controller/events/analysis_requests.h"

class HostNotification;

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaController;
struct ProcessLogRecord;

// The line's action value for an "ACTION_RESULT_DONE" value: 26 for a value
// it does not know.
int32_t RestoredSampleActionValue(uint32_t done);

// Writes the line of one action result (or, with `remediated`, of a
// remediation result, action value 37). A done value without an action
// value writes the text line "Undefined Action. Action Done: <done>"
// instead; three detection ids write nothing.
void OnRestoredPathSample(COrlendaController& controller, HostNotification* notification, uint32_t done, uint32_t code,
                          bool remediated);

// Completes the record's acting process from the process history (the
// process that used the record's object path) and its image's file record
// (its hashes, computed and stored when the record lacks them, and its
// flags). 0, or 0x80000000 when no image path is known.
int32_t RefreshFileRecordFromHistory(ProcessLogRecord& record);

// The information block of a host analysis request: version 1, one item
// with the time stamp (none when `time` is 0 or all ones), serialised.
// Submitted with `path` and the operation's user token; true when the host
// took the request (false without an available analysis service).
bool BuildOperationInfoBlob(const SharedAnalysisServiceHolder& holder, COperationInfoBase& operation, uint64_t time,
                            const char16_t* path);

}  // namespace Vexo::Controller
