// How the controller answered an operation: the response line (kind 50) of
// an operation answered at once, with the class of its response, and the
// analysis line (kind 25) written while no user's desktop was seen yet.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

inline constexpr int32_t kLineKindResponse = 50;
inline constexpr int32_t kLineKindAnalysis = 25;
// The response action of an operation that was not answered at once.
inline constexpr uint8_t kNoImmediateResponse = 0x7F;

// The class of the response by the operation's classification, detection,
// path record and record state: -1 to 4.
int32_t ResponseClass(COperationInfoBase& operation);

// The kind-50 line of an operation answered at once (response action and
// value set, result code not 30); true when the sink accepted it.
bool WriteKind50Line(COrlendaLog& log, COperationInfoBase& operation);

// The kind-25 line of an operation answered while no desktop was seen; true
// when the sink accepted it.
bool WriteAnalysisOperationLine(COrlendaLog& log, COperationInfoBase& operation);

}  // namespace Vexo::Controller
