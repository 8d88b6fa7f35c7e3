// The network lines of the behaviour log: kind 22 (socket use, open
// listening ports, network-technique detections, network pattern matches and
// their periodic summaries) and kind 42 (the traffic of a closed
// connection). A line comes from a first-time writer (the dispatcher), a
// flush writer (the network-activity tracker's flusher) or a re-log writer
// (LineHandlerMap). Every kind-22 writer shares the leading fifteen fields
// and the six counter fields, read from a NetworkLogRecord.
#pragma once

#include <cstdint>
#include <string>

#include "controller/events/closed_connection_record.h"
#include "controller/log/log_records.h"

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// Fills `record` from a network operation: acting process, addresses and
// ports by the direction and the operation type, counters, session fields
// and fingerprints.
void BuildNetworkLogRecord(NetworkLogRecord& record, COperationInfoBase& operation);

// Fields 1 to 15 of a kind-22 line (no trailing separator). Without
// `alwaysSourcePort` field 15 is 0 for a direction other than 0.
std::string& WriteNetworkLineHead(std::string& line, const NetworkLogRecord& record, bool alwaysSourcePort,
                                  std::string_view timeText);
// ";" and counters 1, 2, 3, 5, the counter flag and counter 4.
std::string& WriteNetworkLineCounters(std::string& line, const NetworkLogRecord& record);
// The fingerprint field: empty below two fingerprints, else the Base64 of
// compact JSON {"FingerprintsCount":n,"Fingerprints":[{"SignatureType":0,
// "Fingerprint":first},{"SignatureType":1,"Fingerprint":second}]}.
void BuildFingerprintsJson(std::string& out, const NetworkLogRecord& record);

// First-time writers (the dispatcher): operation types 24, 73 and 209, and
// 53. True when the line was accepted.
bool WriteSocketLine(COrlendaLog& log, COperationInfoBase& operation);
bool WriteDpifMatchLine(COrlendaLog& log, COperationInfoBase& operation);
// The re-log writers of kinds 22 and 42.
bool RelogSocketLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);
bool RelogConnectionTrafficLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

// Flush writers (the tracker's flusher), through the global log object.
bool WriteNetworkActivityLine(const NetworkLogRecord& record, bool secondTable);
bool WriteNetworkSummaryLine(const NetworkLogRecord& record);
bool WriteConnectionTrafficLine(uint32_t recordType, const ClosedConnectionRecord& record);

// The access-control report (operation type 90) of a refused connection:
// its application-control line when the tracker takes it (or there is no
// tracker). False otherwise and for a report that refused nothing.
bool WriteNacReportLine(COrlendaLog& log, COperationInfoBase& operation);

}  // namespace Vexo::Controller
