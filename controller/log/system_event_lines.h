// The kind-45 lines of system activity: WMI, account, group, service,
// logon, task and filtering events and the two technique-tagged events.
// WriteSystemEventLine picks the writer by operation type; the stream
// writers compose one line each that goes to the sink as it is, while the
// WMI monitor's line is composed from a SystemEventLogRecord and passes the
// event filter and the log store's WMI merge (ComposeSystemEventLine, in
// log_seams.h, which the store's flush calls again for merged records).
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// Writes the operation's kind-45 line(s) with `recordType` and commits its
// event-log scope; true when the (first) line was sent.
bool WriteSystemEventLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

// The WMI monitor's line through ComposeSystemEventLine, merged.
bool WriteWmiMonitorLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

// Stream writers: each appends one line to `line` and answers whether its
// time-source code is 1.
bool WriteWmiCommandLineLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiPersistenceLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiPersistenceDetailLine(std::string& line, COperationInfoBase& operation);
// The sub-kind is the event's creation value as the dispatcher set it.
bool WriteWmiUserCreationLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiPasswordResetLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiAccountChangeLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiFilterOperationLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiLoginAttemptLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiServiceInstallLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiScheduledTaskLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiSpecialPrivilegeLine(std::string& line, COperationInfoBase& operation);

}  // namespace Vexo::Controller
