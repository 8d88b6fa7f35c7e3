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

// The short escapes of a JSON string; other units below 0x20 are written
// as \u00XX.
char16_t ShortEscape(char16_t unit) {
  switch (unit) {
    case u'"':
      return u'"';
    case u'\\':
      return u'\\';
    case u'\b':
      return u'b';
    case u'\t':
      return u't';
    case u'\n':
      return u'n';
    case u'\f':
      return u'f';
    case u'\r':
      return u'r';
    default:
      return 0;
  }
}

bool StandsAsItIs(char16_t unit) { return unit > 0x1F && unit != u'"' && unit != u'\\'; }

// The units of a JSON string of the text, its quotes included.
size_t JsonStringSize(std::u16string_view text) {
  size_t size = text.size() + 2;
  for (char16_t unit : text) {
    if (!StandsAsItIs(unit)) size += ShortEscape(unit) != 0 ? 1 : 5;
  }
  return size;
}

// A JSON string as the serializer writes it without forcing ASCII, into
// room measured by JsonStringSize; answers the end of what it wrote.
char16_t* WriteJsonString(char16_t* out, std::u16string_view text) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  *out++ = u'"';
  for (char16_t unit : text) {
    if (StandsAsItIs(unit)) {
      *out++ = unit;
      continue;
    }
    *out++ = u'\\';
    if (const char16_t escape = ShortEscape(unit)) {
      *out++ = escape;
    } else {
      *out++ = u'u';
      *out++ = u'0';
      *out++ = u'0';
      *out++ = kHex[unit >> 4];
      *out++ = kHex[unit & 0xF];
    }
  }
  *out++ = u'"';
  return out;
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
  // Measured first, then written in place.
  // The braces, a colon per member and a comma between members (RuleID and
  // IOAID are always there).
  size_t size = 2 + members.size() + (members.size() - 1);
  for (const auto& [name, value] : members) size += JsonStringSize(name) + JsonStringSize(value);
  std::u16string json(size, u'\0');
  char16_t* out = json.data();
  *out++ = u'{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i != 0) *out++ = u',';
    out = WriteJsonString(out, members[i].first);
    *out++ = u':';
    out = WriteJsonString(out, members[i].second);
  }
  *out++ = u'}';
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
