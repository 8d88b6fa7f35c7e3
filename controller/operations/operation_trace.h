// The trace provider of the behaviour-monitoring controller's operation
// records and its numbered messages.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Controller {

// The one provider of the operation records, "controller_operations".
const Os::TraceProvider& OperationTrace();

// Flag bits.
inline constexpr uint32_t kOperationTraceLife = 0x1;     // building, dropping and freeing operations
inline constexpr uint32_t kOperationTraceVerdict = 0x2;  // verdict fields replaced or kept
inline constexpr uint32_t kOperationTraceUsers = 0x4;    // users and session texts
inline constexpr uint32_t kOperationTraceTime = 0x8;     // event times and waiting times
inline constexpr uint32_t kOperationTraceSeams = 0x10;   // calls that no installed service answers

enum OperationTraceMessage : uint32_t {
  kOperationTraceExcluded = 1,
  kOperationTraceDropped = 2,
  kOperationTraceClassification = 3,
  kOperationTraceReasonCode = 4,
  kOperationTraceDetectionKept = 5,
  kOperationTraceDetectionReplaced = 6,
  kOperationTraceEventTimeKnown = 7,
  kOperationTraceProcessState = 8,
  kOperationTraceSessionUser = 9,
  kOperationTraceNtvdmBootFile = 10,
  kOperationTraceStartTime = 11,
  kOperationTracePendingTimeout = 12,
  kOperationTraceRecheck = 13,
  kOperationTraceObjectFileTime = 14,
  kOperationTraceNotBuilt = 15,
  kOperationTraceKindStatus = 16,
  kOperationTraceCustomerExcluded = 17,
  kOperationTraceCustomerRules = 18,
  kOperationTraceNoService = 19,
  // The binary record and the data-control classes.
  kOperationTraceRecordRefused = 60,
  kOperationTraceDataControl = 61,
  kOperationTraceTrackedWriter = 62,
};

// Traces that `what` was asked of a service default: no service is
// installed, so it did nothing and gave its neutral answer.
void TraceNoServiceInstalled(const char* what);

}  // namespace Vexo::Controller
