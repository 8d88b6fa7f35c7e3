// The application-control line: the kind-99 (or 199) process record line of
// one operation (the process that acted, the object it acted on, the
// verdict and, for network matches and access-control reports, the
// connection), and the zero-trust test that selects the further operations
// that get one.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// The detection of the network-attack tracker's blocked accounts: one line
// per account, source address and Allow/Block.
inline constexpr uint32_t kDetectionBlockedAccount = 0x01E7E944;

// True when the line was handed on and the sink accepted it; false when
// nothing was written (dropped, a repeated blocked-account key, a merged
// repeat, a record already written) or the sink refused.
bool WriteAppControlLine(COrlendaLog& log, COperationInfoBase& operation);

// Whether the operation is to get an application-control line. An
// operation that the zero-trust mode lets through (verdict state 1,
// classification 29) gets result code 39 and its object file record state 0.
bool IsAllowedByZeroTrust(COperationInfoBase& operation);

}  // namespace Vexo::Controller
