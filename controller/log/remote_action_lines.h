// Two more writers of the kind-99/199 process record line: the process line
// of one merged network match or access-control report (the network-activity
// tracker writes one for every entry with repeats), and the lines of one
// remote remediation action ordered by the management side.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;
struct NetworkLogRecord;
struct ProcessLogRecord;

// The pseudo-process of an action without an acting process (and the
// pseudo-object of one without an object).
inline constexpr const char16_t* kRemoteActionPath = u"3|XDR Remote Action";
inline constexpr const char16_t* kRemoteActionMd5 = u"7E3A1C5B9D2F4A6E8C0B1D3F5A7C9E2B";
inline constexpr const char16_t* kRemoteActionBlake2s =
    u"4C2E6A8B0D1F3A5C7E9B2D4F6A8C0E1B3D5F7A9C2E4B6D8F0A1C3E5B7D9F2A4C";

// True when the sink accepted the line, and when a kind-199 line is left
// out in switch mode two; false when the sink refused it.
bool WriteConnectionProcessLine(COrlendaLog& log, const NetworkLogRecord& record);

// The result code of a remote action id (0 to 6); -1 for any other id.
int32_t RemoteActionResultCode(int32_t actionId);

// The 28-byte record of a 40-byte information-discard value: its size (28),
// the low 32 bits of the file size (bytes 8 to 15), the 32-bit value (bytes
// 16 to 19) and the MD5 (bytes 20 to 35), as Base64.
std::string InfoDiscardRecordText(const std::array<uint8_t, 40>& value);

// Writes the action's lines: one per extended result for actions 2, 3 and
// 4, else one.
void WriteRemoteActionLines(COrlendaLog& log, COperationInfoBase& operation);
// Completes a remote action's record: object, user and hashes.
void BuildRemoteActionRecord(COperationInfoBase& operation, ProcessLogRecord& record);

}  // namespace Vexo::Controller
