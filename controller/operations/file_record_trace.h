// Trace flag and message numbers of the operations' file records, hashes,
// host analysis requests and the process and image acts.
#pragma once

#include <cstdint>

#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {

inline constexpr uint32_t kOperationTraceRecords = 0x20;  // file records, hashes and host analyses

enum FileRecordTraceMessage : uint32_t {
  kRecordTraceLookup = 40,
  kRecordTraceLookupFailed = 41,
  kRecordTraceLookupDone = 42,
  kRecordTraceNewFileWriter = 43,
  kRecordTraceDataControlLookup = 44,
  kRecordTraceResolveFailed = 45,
  kRecordTraceAnalysisFailed = 46,
  kRecordTraceHashesMissing = 47,
  kRecordTraceAnalysisAnswer = 48,
  kRecordTraceMerge = 49,
  kRecordTraceMergeReset = 50,
  kRecordTraceFilled = 51,
  kRecordTraceStateFailed = 52,
  kRecordTraceImageExamined = 53,
  kRecordTraceProcessEnded = 54,
};

}  // namespace Vexo::Controller
