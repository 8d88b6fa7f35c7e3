// The frame every behaviour log line shares: record types, filter verdicts
// and the per-kind validation of a composed line.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

// Record types handed to the agent's log sink with each line.
inline constexpr uint32_t kRecordTypeEvent = 0x666;        // behaviour event lines, reports 444/555/556/1100
inline constexpr uint32_t kRecordTypeInventory = 0x667;    // inventory and file-transfer lines
inline constexpr uint32_t kRecordTypeDataControl = 0x669;  // data-control lines
inline constexpr uint32_t kRecordTypeRelog = 0x66C;        // lines written again, update lines
inline constexpr uint32_t kRecordTypeMonitoredExtra = 0x80000666;
// Added at hand-over when the line's time-source code is 1.
inline constexpr uint32_t kRecordTypeStampItemBit = 0x100;

// Filter verdicts given to WriteLogLine.
inline constexpr int32_t kFilterAllow = 0;
inline constexpr int32_t kFilterBan = 1;
inline constexpr int32_t kFilterFilterable = 2;
inline constexpr int32_t kFilterWmiQueryGroup = 3;
inline constexpr int32_t kFilterNotAsked = 4;

// Line kinds with a meaning of their own on this road.
inline constexpr int32_t kLineKindGeneric = 1;
inline constexpr int32_t kLineKindRejected = 60;
inline constexpr int32_t kLineKindText = 61;

// Status of a submission without the agent's log sink.
inline constexpr uint32_t kStatusNoLogSink = 0x80000109;

// The line kind of a composed line: the decimal value of its leading digits
// of field 0 (0 when there are none).
int32_t LineKindOf(std::string_view line);

// Whether the line passes the validation of its kind. Kinds outside 1..199
// and kinds without a rule are always valid.
bool ValidateLogLine(std::string_view line);

}  // namespace Vexo::Controller
