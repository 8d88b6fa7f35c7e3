#include "ioa/controller/detection_report.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>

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
  std::vector<uint64_t> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  return static_cast<uint32_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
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

// Texts that go to the report as they are: no NUL (the conversions end a
// text there) and no surrogate (a lone one fails the conversion; pairs sort
// apart from their UTF-8 form).
bool PlainText(std::u16string_view text) {
  for (char16_t unit : text) {
    if (unit == u'\0' || (unit >= 0xD800 && unit <= 0xDFFF)) return false;
  }
  return true;
}

// A JSON string as the serializer writes it without forcing ASCII. The
// runs of units that stand as they are go in one append each.
void AppendJsonString(std::u16string& json, std::u16string_view text) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  json.push_back(u'"');
  size_t run = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    if (unit > 0x1F && unit != u'"' && unit != u'\\') continue;
    json.append(text.substr(run, at - run));
    run = at + 1;
    switch (unit) {
      case u'"': json.append(u"\\\""); break;
      case u'\\': json.append(u"\\\\"); break;
      case u'\b': json.append(u"\\b"); break;
      case u'\t': json.append(u"\\t"); break;
      case u'\n': json.append(u"\\n"); break;
      case u'\f': json.append(u"\\f"); break;
      case u'\r': json.append(u"\\r"); break;
      default:
        json.append(u"\\u00");
        json.push_back(kHex[unit >> 4]);
        json.push_back(kHex[unit & 0xF]);
        break;
    }
  }
  json.append(text.substr(run));
  json.push_back(u'"');
}

// The report through the JSON library: UTF-8 names and values, members in
// a map.
std::u16string WriteReportJsonThroughUtf8(std::u16string_view ruleIdText, std::u16string_view ioaIdText,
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

}  // namespace

// Plain texts are written straight as UTF-16, the members in the order of
// their names' units (the order of their UTF-8 bytes for such texts), a
// member named again taking the later value in the earlier place; other
// texts take the JSON library's way, whose conversions decide for them.
std::u16string WriteReportJson(std::u16string_view ruleIdText, std::u16string_view ioaIdText,
                               const std::vector<std::pair<std::u16string, std::u16string>>& outputs) {
  bool plain = PlainText(ruleIdText) && PlainText(ioaIdText);
  for (const auto& [name, value] : outputs) plain = plain && PlainText(name) && PlainText(value);
  if (!plain) return WriteReportJsonThroughUtf8(ruleIdText, ioaIdText, outputs);

  std::vector<std::pair<std::u16string_view, std::u16string_view>> members;
  members.reserve(outputs.size() + 2);
  const auto set = [&members](std::u16string_view name, std::u16string_view value) {
    for (auto& member : members) {
      if (member.first == name) {
        member.second = value;
        return;
      }
    }
    members.emplace_back(name, value);
  };
  set(u"RuleID", ruleIdText);
  set(u"IOAID", ioaIdText);
  for (const auto& [name, value] : outputs) {
    if (!name.empty()) set(name, value);
  }
  std::sort(members.begin(), members.end());
  size_t size = 2;
  for (const auto& [name, value] : members) size += name.size() + value.size() + 6;
  std::u16string json;
  json.reserve(size);
  json.push_back(u'{');
  for (const auto& [name, value] : members) {
    if (json.size() > 1) json.push_back(u',');
    AppendJsonString(json, name);
    json.push_back(u':');
    AppendJsonString(json, value);
  }
  json.push_back(u'}');
  return json;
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
