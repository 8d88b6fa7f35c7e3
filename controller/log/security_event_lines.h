// The small line kinds of single security events: the hosts file changed
// (kind 15, with its re-log writer), an indicator of compromise matched
// (kind 41), an intrusion-detection report (kind 53) and a blocked URL
// (kind 51, merged by the log store so that a repeat waits for its flush).
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;
struct BlockedUrlRecord;

// Each answers true when the sink accepted its line.
bool WriteHostsModifiedLine(COrlendaLog& log, COperationInfoBase& operation);
bool RelogHostsModifiedLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);
bool WriteIocMatchLine(COrlendaLog& log, COperationInfoBase& operation);
bool WriteIdsReportLine(COrlendaLog& log, COperationInfoBase& operation);
// Nothing while the agent's switch mode is 2; a URL the log store already
// holds for the same process path is left to the store's flush.
bool LogBlockedUrl(COrlendaLog& log, COperationInfoBase& operation);
// The record of a blocked URL as LogBlockedUrl fills it.
BlockedUrlRecord MakeBlockedUrlRecord(COperationInfoBase& operation);

}  // namespace Vexo::Controller
