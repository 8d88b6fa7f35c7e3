// The detection report: each rule an event matched, with evidence, becomes
// one JSON report sent through the host's report sink. Reports of one event
// go out in order of the number of distinct processes in their evidence,
// then of distinct events, larger first.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hostapi/detection_report_sink.h"
#include "ioa/engine/rule_action.h"

namespace Vexo::IoaController {

// The JSON text of one report: an object of strings with "RuleID", "IOAID"
// and one member per output with a name (a later output of the same name,
// "RuleID" and "IOAID" included, replaces the earlier value), written
// compactly with its members in the byte order of their UTF-8 names and
// non-ASCII characters as UTF-8.
std::u16string WriteReportJson(std::u16string_view ruleIdText, std::u16string_view ioaIdText,
                               const std::vector<std::pair<std::u16string, std::u16string>>& outputs);

// Builds and sends the reports of the rules one event matched. Nothing is
// sent without a sink or while the library is stopping; a rule without
// evidence sends nothing. When memory runs out, no report of the event is
// sent. Throws nothing.
void BuildDetectionReport(const std::vector<Ioa::MatchReport>& matched, uint64_t eventId, DetectionReportSink* sink,
                          bool stopping);

}  // namespace Vexo::IoaController
