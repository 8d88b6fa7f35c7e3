// The lines of a file downloaded from a URL (kind 14), a device the device
// control denied (kind 47) and a logon session event (kind 52), each with
// its first-time writer (record type 0x666, through the event filter) and
// its re-log writer (the caller's record type, the event's decoration in
// place of the last-sent group, no event filter).
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// No line for a Flash file, a target whose extension the deep-hardening
// configuration does not list (or without that configuration), an excluded
// process or a line the store drops. Without `url` the file MD5 and the URL
// are the event's own; with one (a download the process history names) the
// file MD5 is the operation's file record's.
bool WriteUrlDownloadLine(COrlendaLog& log, COperationInfoBase& operation, const std::u16string_view* url);
bool RelogUrlDownloadLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);
bool WriteDeviceControlLine(COrlendaLog& log, COperationInfoBase& operation);
bool RelogDeviceControlLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);
bool WriteSessionLoginLine(COrlendaLog& log, COperationInfoBase& operation);
bool RelogSessionLoginLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

}  // namespace Vexo::Controller
