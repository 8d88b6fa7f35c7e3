// The lines of a DNS operation: one DNS line per process group of its
// statistics event, one tunnelling line per process item of its tunnelling
// event; first written with record type 0x666, written again by the re-log
// entries of line kinds 46 and 48.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// Each answers true, whatever the lines' writer answered.
bool WriteDnsLines(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);
bool WriteDnsTunnelingLines(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

// The first-time writers of operation types 60 and 74.
bool WriteDnsOperationLines(COrlendaLog& log, COperationInfoBase& operation);
bool WriteDnsTunnelingOperationLines(COrlendaLog& log, COperationInfoBase& operation);

// The re-log entries of line kinds 46 and 48.
bool RelogDnsLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);
bool RelogDnsTunnelingLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

}  // namespace Vexo::Controller
