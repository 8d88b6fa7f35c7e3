// The handlers of the antivirus engine's three notifications: 0x200019
// before an analysis (the pre-operation, kept in "PrePosQ" until its post),
// 0x200001 with an analysis result (the antivirus operation, its findings and
// its line) and 0x200002 when a one-time verdict is due; and the pending-hash
// test of a result.
#pragma once

#include <cstdint>

class HostNotification;

namespace Vexo::Controller {

class COrlendaController;
class COperationInfoBase;
struct AnalysisContext;

int32_t OnAvNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);
int32_t OnAvTimedNotification(COrlendaController& controller, HostNotification* notification, uint32_t code);
int32_t OnAvOneTimeResult(COrlendaController& controller, HostNotification* notification, uint32_t code);

// The pre-analysis (0x200019) of an operation built and initialised from the
// notification (`status` is its Init's), with item 0x01012009 as `mode`:
// answers the notification and queues the operation, keeps it for its post
// notification, or lets it go. The caller keeps its reference. Returns the
// handler's result.
int32_t AnswerPreAnalysis(COrlendaController& controller, HostNotification* notification, COperationInfoBase* operation,
                          uint32_t status, uint32_t mode);

// The answer to a pre-analysis the controller gives itself when the engine
// asks for one at once (the event's answer-now flag, with item 0x01012009's
// low byte set): 4 for a servicing process; otherwise 4 with log action 37
// while item 0x04009079 is on, else 5 with log action 14 after the user's
// alert. In those two cases the operation takes detection 0x176204C,
// classification 10 and state override 4 and is completed at once (queued,
// or acted on and logged); `completed` tells whether that happened.
uint32_t AnswerPreAnalysisAtOnce(COrlendaController& controller, AnalysisContext& context,
                                 COperationInfoBase& operation, bool& completed);

// Whether the MD5 of the operation's file was pending (an analysis asked
// for it) and the file lies on a fixed drive; every pending entry of the MD5
// is removed, so that a pending hash counts once.
bool ConsumePendingHash(COperationInfoBase& operation);

// Lets the antivirus operations reach the controller's two lists while it
// lives (null: nothing).
void InstallControllerAntivirusHooks(COrlendaController* controller);

}  // namespace Vexo::Controller
