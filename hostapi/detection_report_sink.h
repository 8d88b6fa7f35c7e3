// The host's sink of detection reports: one call per report of a matched
// rule, with the JSON text of the report and the evidence that led to it.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

class DetectionReportSink : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{10AD98D7-4A2B-BB55-06FE-7D85AA4F89E5}");

  // One report. `eventId` is the 64-bit event id of the notification that
  // completed the match; the three texts are NUL-terminated UTF-16 (the rule
  // id and the attack id as 36-character id texts, the report as compact
  // JSON); the two arrays hold `count` entries each: entry i names an event of
  // the evidence and the process it is attributed to. The sink copies what it
  // keeps: texts and arrays are valid for the call only. The answer is not
  // used.
  virtual uint32_t Report(uint64_t eventId, const char16_t* ruleId, const char16_t* ioaId, const char16_t* json,
                          uint32_t count, const uint64_t* processIds, const uint64_t* eventIds) = 0;

  // Forwards the notification of the event id as it is, without a report.
  virtual uint32_t Forward(uint64_t eventId) = 0;

 protected:
  ~DetectionReportSink() = default;
};
