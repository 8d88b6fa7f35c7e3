// The kind-40 line of a sample the analysis discarded, from the binary record
// the host attaches to an action result ("SAMPLE_NOTIFICATION_INFODISCARD").
#pragma once

#include <cstdint>
#include <span>

namespace Vexo::Controller {

class COrlendaLog;

// The sample-discard record is exactly this long.
inline constexpr size_t kSampleDiscardRecordSize = 40;
// Detection ids 0 and 0xFFFFFFFF are written as this one.
inline constexpr uint32_t kAnalysisHashDefaultDetection = 0x014ED91C;

// The kind-40 line: the sample's MD5 (bytes 20 to 35 of the record), the
// Base64 of the 28-byte analysis hash block (its length, the record's u32 at
// bytes 8 and 16, the MD5), the classification and the detection id, then
// the current times. Nothing for a record of another size or when the log
// store drops the MD5's line.
void WriteAnalysisHashLine(COrlendaLog& log, std::span<const uint8_t> record, int32_t classification,
                           uint32_t detectionId, uint64_t eventId);

}  // namespace Vexo::Controller
