/*
 * Builds and writes the semicolon-separated kind-40 line for a sample-discard record. The MD5 is
 * checked against the log store's drop rule first, then a 28-byte little-endian block is
 * Base64-encoded, and the fields are joined in a fixed order for WriteLogLine.
 */
#include "controller/log/analysis_hash_line.h"

#include <algorithm>
#include <array>
#include <string>

#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_store.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {
namespace {

constexpr int32_t kAnalysisHashLineKind = 40;
constexpr uint32_t kAnalysisHashBlockSize = 28;

// Little-endian: bytes 01 02 03 04 starting at `at` read as 0x04030201; the caller keeps at+3
// inside the span.
uint32_t HashLineReadU32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The inverse of the read, low byte first, so 28 is stored as 1C 00 00 00.
void HashLinePutU32(std::array<uint8_t, kAnalysisHashBlockSize>& block, size_t at, uint32_t value) {
  for (size_t index = 0; index < 4; ++index) block[at + index] = static_cast<uint8_t>(value >> (8 * index));
}

// Each field gets a leading ';', so the line starts with the bare kind number and has no trailing
// separator.
void HashLineAdd(std::string& line, std::string_view field) {
  line.push_back(';');
  line.append(field);
}

template <typename Number>
void HashLineAddNumber(std::string& line, Number value) {
  HashLineAdd(line, std::to_string(value));
}

}  // namespace

void WriteAnalysisHashLine(COrlendaLog& log, std::span<const uint8_t> record, int32_t classification,
                           uint32_t detectionId, uint64_t eventId) {
  // The reads below reach byte 35, so this exact-size check keeps them all in range.
  if (record.size() != kSampleDiscardRecordSize) return;
  std::string logTime;
  std::string eventTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, eventTime, LogConfigService().get());
  const std::span<const uint8_t, 16> md5(record.data() + 20, 16);
  const std::u16string md5Text = Md5ToHexW(md5);
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(md5Text, kAnalysisHashLineKind, 0, nullptr)) {
    return;
  }
  const uint32_t detection =
      detectionId == 0 || detectionId == 0xFFFFFFFF ? kAnalysisHashDefaultDetection : detectionId;
  std::array<uint8_t, kAnalysisHashBlockSize> block{};
  HashLinePutU32(block, 0, kAnalysisHashBlockSize);
  HashLinePutU32(block, 4, HashLineReadU32(record, 8));
  HashLinePutU32(block, 8, HashLineReadU32(record, 16));
  // The 16 MD5 bytes at offset 12 fill the 28-byte block exactly.
  std::copy(md5.begin(), md5.end(), block.begin() + 12);
  std::string line = std::to_string(kAnalysisHashLineKind);
  HashLineAdd(line, logTime);
  HashLineAdd(line, Utf16ToUtf8(md5Text));
  HashLineAdd(line, Base64Encode(block.data(), kAnalysisHashBlockSize));
  HashLineAddNumber(line, classification);
  HashLineAddNumber(line, detection);
  HashLineAdd(line, eventTime);
  HashLineAddNumber(line, code);
  // A time code of 1 is passed as the write flag and is also the line's last field.
  log.WriteLogLine(kRecordTypeEvent, line, code == 1, kFilterNotAsked, eventId);
}

}  // namespace Vexo::Controller
