// The rule engine's trace provider and its numbered messages.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Ioa {

// The one provider of the engine, "ioa_engine" (enabled by the environment,
// or by the controller and tests).
Os::TraceProvider& EngineTrace();

// Flag bit of the rule-compilation messages.
inline constexpr uint32_t kTraceFlagRules = 0x1;
// Flag bit of the rule-evaluation messages.
inline constexpr uint32_t kTraceFlagEvaluation = 0x2;

// Message numbers.
enum EngineTraceMessage : uint32_t {
  kTraceUnknownRuleField = 1,
  kTraceUnsupportedFieldType = 2,
  kTraceUnsupportedComputedType = 3,
  kTraceMissingInnerValue = 4,
  kTraceInnerValueNotText = 5,
  kTraceUnknownParamKind = 6,
  kTraceParamWidthUnfit = 7,
  kTraceParamWithoutValue = 8,
  kTraceInvalidPattern = 9,
  kTraceRegexNotDecided = 10,
  kTraceUnknownActionKind = 11,
  kTraceActionValueMissing = 12,
  kTraceRuleTrace = 13,
  kTraceRuleBreakpoint = 14,
  kTraceUnknownRecordType = 15,
  kTraceRecordMalformed = 16,
  kTraceStreamTruncated = 17,
  kTraceTagsPurged = 18,
  kTraceValueNestedTooDeep = 19,
  kTraceNamedListBudgetSpent = 20,
};

}  // namespace Vexo::Ioa
