/*
 * Formats an operation's analysis statistics into one semicolon-separated text and hands it to the
 * log object as a kind-61 line of record type 0x666. WriteStatsLine gathers the log time, the MD5
 * of the operation's record, two manager strings and the configured customer id. It divides three
 * data-control values by a fourth through StatsRatio, prints everything into a fixed buffer and
 * passes the result to WriteTextLine, the only call here that reaches the log.
 */
#include "controller/log/stats_line.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "controller/log/log_accessors.h"
#include "controller/log/log_object.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/rules_config.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"
#include "managers/config_access.h"

namespace Vexo::Controller {
namespace {

constexpr int32_t kStatsTextLineKind = 61;
constexpr uint32_t kStatsRecordType = 0x666;
constexpr uint32_t kStatsItemMachineId = 0x04009701;
constexpr uint32_t kStatsItemCustomerId = 0x01012001;
constexpr uint32_t kStatsItemAnalysisSource = 0x03018015;
// The text is formatted into a buffer of this size (longer texts are cut).
constexpr size_t kStatsTextRoom = 512;

// A zero divisor yields 0.0 instead of dividing; for example value 3 over divisor 4 gives 0.75,
// printed later as 0.75000000.
double StatsRatio(uint32_t value, uint32_t divisor) {
  return divisor == 0 ? 0.0 : static_cast<double>(value) / static_cast<double>(divisor);
}

}  // namespace

bool WriteTextLine(COrlendaLog& log, std::string_view text) {
  return log.WriteWrappedLine(kStatsRecordType, kStatsTextLineKind, text, 0);
}

bool WriteStatsLine(COrlendaLog& log, COperationInfoBase& operation) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  std::string logTime;
  std::string isoTime;
  GetCurrentLogTimeFields(logTime, isoTime, configuration.get());
  const std::array<uint8_t, 16> md5 = OperationRecordMd5(operation);
  const std::string machineId = Utf16ToUtf8(ReadManagerString(kStatsItemMachineId, u""));
  const std::string source = Utf16ToUtf8(ReadManagerString(kStatsItemAnalysisSource, u""));
  std::u16string customer;
  // Without a configuration service the customer field stays empty and the line is still written.
  if (configuration != nullptr) GetConfigStringValue(configuration.get(), kStatsItemCustomerId, &customer);
  const uint32_t divisor = operation.GetDataControlValue(3);
  std::array<char, kStatsTextRoom> room{};
  // snprintf returns the length the whole text would need, which can exceed the buffer.
  const int written = std::snprintf(
      room.data(), room.size(), "%s;%s;%s;%s;[%.8f,%.8f,%.8f];%lu;%s;%lu", logTime.c_str(), Md5ToHexA(md5).c_str(),
      machineId.c_str(), Utf16ToUtf8(customer).c_str(), StatsRatio(operation.GetDataControlValue(0), divisor),
      StatsRatio(operation.GetDataControlValue(1), divisor), StatsRatio(operation.GetDataControlValue(2), divisor),
      static_cast<unsigned long>(operation.GetDataControlValue(4)), source.c_str(), 1ul);
  if (written < 0) return false;
  // A negative answer is a formatting error and writes nothing; a 600-character text reports 600
  // but only 511 characters were kept before the terminator, so the view is capped at room.size()
  // - 1.
  return WriteTextLine(log, std::string_view(room.data(), std::min(static_cast<size_t>(written), room.size() - 1)));
}

}  // namespace Vexo::Controller
