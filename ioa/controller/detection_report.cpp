#include "ioa/controller/detection_report.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "ioa/controller/controller_trace.h"
#include "ioa/controller/guid_text.h"
#include "ioa/controller/ioa_text.h"

namespace Vexo::IoaController {

namespace {

struct ReportRecord {
  std::vector<uint64_t> eventIds;
  std::vector<uint64_t> processIds;
  std::u16string ruleIdText;
  std::u16string ioaIdText;
  std::u16string json;
  uint32_t processCount = 0;
  uint32_t eventCount = 0;
};

template <class Values>
uint32_t CountDistinct(const Values& values) {
  return static_cast<uint32_t>(std::set<uint64_t>(values.begin(), values.end()).size());
}

// The record of one matched rule; none when it has no evidence.
std::optional<ReportRecord> MakeRecord(const Ioa::MatchReport& match) {
  ReportRecord record;
  record.ruleIdText = FormatGuidText(match.ruleId);
  record.ioaIdText = FormatGuidText(NewGuid());
  // The evidence: one process per event id, ascending by event id.
  std::map<uint64_t, uint64_t> evidence;
  for (const Ioa::Origin& origin : match.origins) evidence.emplace(origin.first, origin.second);
  if (evidence.empty()) return std::nullopt;
  record.eventIds.reserve(evidence.size());
  record.processIds.reserve(evidence.size());
  for (const auto& [eventKey, processKey] : evidence) {
    record.eventIds.push_back(eventKey);
    record.processIds.push_back(processKey);
  }
  record.json = WriteReportJson(record.ruleIdText, record.ioaIdText, match.outputs);
  record.processCount = CountDistinct(record.processIds);
  record.eventCount = CountDistinct(record.eventIds);
  return record;
}

void SendRecord(const ReportRecord& record, uint64_t eventId, DetectionReportSink& sink) {
  const Os::TraceProvider& trace = ControllerTrace();
  trace.Message(kTraceFlagReports, Os::kTraceLevelInformation, kTraceReportSent,
                "report of event {}: rule {}, attack {}, {} processes, {} events", eventId, record.ruleIdText,
                record.ioaIdText, record.processCount, record.eventCount);
  if (trace.IsEnabled(kTraceFlagReports, Os::kTraceLevelVerbose)) {
    for (size_t i = 0; i < record.eventIds.size(); ++i) {
      trace.Message(kTraceFlagReports, Os::kTraceLevelVerbose, kTraceEvidencePair, "evidence {}: event {}, process {}",
                    i, record.eventIds[i], record.processIds[i]);
    }
  }
  sink.Report(eventId, record.ruleIdText.c_str(), record.ioaIdText.c_str(), record.json.c_str(),
              static_cast<uint32_t>(record.eventIds.size()), record.processIds.data(), record.eventIds.data());
}

}  // namespace

std::u16string WriteReportJson(std::u16string_view ruleIdText, std::u16string_view ioaIdText,
                               const std::vector<std::pair<std::u16string, std::u16string>>& outputs) {
  // nlohmann::json keeps an object's members in a std::map: byte order of
  // the UTF-8 names.
  nlohmann::json report = nlohmann::json::object();
  report["RuleID"] = WideToUtf8(ruleIdText);
  report["IOAID"] = WideToUtf8(ioaIdText);
  for (const auto& [name, value] : outputs) {
    if (name.empty()) continue;
    report[WideToUtf8(name)] = WideToUtf8(value);
  }
  return Utf8ToWide(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void BuildDetectionReport(const std::vector<Ioa::MatchReport>& matched, uint64_t eventId, DetectionReportSink* sink,
                          bool stopping) {
  if (sink == nullptr || stopping) return;
  std::vector<ReportRecord> records;
  try {
    records.reserve(matched.size());
    for (const Ioa::MatchReport& match : matched) {
      if (std::optional<ReportRecord> record = MakeRecord(match)) records.push_back(std::move(*record));
    }
  } catch (const std::exception& error) {
    ControllerTrace().Message(kTraceFlagReports, Os::kTraceLevelError, kTraceReportDropped,
                              "reports of event {} dropped: {}", eventId, error.what());
    return;
  }
  // Larger evidence first: distinct processes, then distinct events.
  std::stable_sort(records.begin(), records.end(), [](const ReportRecord& a, const ReportRecord& b) {
    if (a.processCount != b.processCount) return a.processCount > b.processCount;
    return a.eventCount > b.eventCount;
  });
  for (const ReportRecord& record : records) SendRecord(record, eventId, *sink);
}

}  // namespace Vexo::IoaController
