// The hand-over of an acted operation to the behaviour log writers.
//
// The controller core calls LogOperation for every operation it has finished
// acting on (queue workers, notification handlers that log at once, the MD5
// queue, the stop). It reads the logging switch, chooses the writer by the
// operation's type, writes the follow-up lines and commits the operation's
// event-log scope with whether a line went out.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;

// Answers 1 when a line was written for the operation, 0 when none was (the
// logging switch is off, there is no log object, the operation is null or
// its writer wrote nothing).
int32_t LogOperation(COperationInfoBase* operation);

}  // namespace Vexo::Controller
