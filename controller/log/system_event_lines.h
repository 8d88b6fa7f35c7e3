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
#include <string_view>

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
bool WriteWmiActiveScriptLine(std::string& line, COperationInfoBase& operation);
bool WriteWmiGroupChangeLine(std::string& line, COperationInfoBase& operation);
// The AMSI scan's line (sub-kind 17); the scanned buffer is submitted to the
// analysis service as an "AMSIBufferInfo" document on the way.
bool WriteAmsiLine(std::string& line, COperationInfoBase& operation);
// The injector's suspicious-command line (sub-kind 19).
bool WriteMitreCmdLine(std::string& line, COperationInfoBase& operation);

// The "AMSIBufferInfo" document of a scanned buffer: the customer and device
// ids, the line's time text, the content's MD5 text and its Base64 form.
std::string ComposeAmsiBufferXml(std::u16string_view customerId, std::u16string_view deviceId, std::string_view date,
                                 std::u16string_view hash, const uint8_t* content, uint32_t length);
// Composes the document and submits it to the analysis service; false when
// there is no available service or it refused the request.
bool BuildAmsiBufferXml(std::u16string_view customerId, std::u16string_view deviceId, std::string_view date,
                        std::u16string_view hash, const uint8_t* content, uint32_t length);

}  // namespace Vexo::Controller
