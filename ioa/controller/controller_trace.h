// The IOA controller library's trace provider, "ioa_controller", and its
// numbered messages.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::IoaController {

// Inline: every notification's entry and exit ask whether it traces.
inline const Os::TraceProvider& ControllerTrace() {
  static const Os::TraceProvider provider("ioa_controller");
  return provider;
}

// Flag bits.
inline constexpr uint32_t kTraceFlagExports = 0x1;            // the exports' entries and exits
inline constexpr uint32_t kTraceFlagEvents = 0x2;             // events built from notifications
inline constexpr uint32_t kTraceFlagRules = 0x4;              // rule sets, switches, evaluations
inline constexpr uint32_t kTraceFlagReports = 0x8;            // detection reports
inline constexpr uint32_t kTraceFlagConfiguration = 0x10;     // configuration items
inline constexpr uint32_t kTraceFlagSubscriptions = 0x100;    // consumer and field-list registrations
inline constexpr uint32_t kTraceFlagQueue = 0x200;            // the queued generation's worker
inline constexpr uint32_t kTraceFlagEnrichment = 0x400;       // event enrichment and host analysis requests
inline constexpr uint32_t kTraceFlagDetectionConfig = 0x800;  // the detection configuration file

// Message numbers.
enum ControllerTraceMessage : uint32_t {
  kTraceExportEntry = 1,
  kTraceExportExit = 2,
  kTraceNotificationDisabled = 3,
  kTraceNotificationRefused = 4,
  kTraceSignatureKindIgnored = 6,
  kTraceSignatureDataRefused = 7,
  kTraceRuleSetLoaded = 8,
  kTraceRuleSetRejected = 9,
  kTraceRuleSwitchesApplied = 10,
  kTraceRuleIdTextIgnored = 11,
  kTraceNothingMatched = 12,
  kTraceEventBuilt = 13,
  kTraceEventSkipped = 14,
  kTraceReportSent = 15,
  kTraceReportDropped = 16,
  kTraceConfigItemChanged = 17,
  kTraceConfigRegistrationFailed = 18,
  kTraceConfigStep = 19,
  kTraceExceptionCaught = 21,
  kTraceNoController = 22,
  kTraceEvidencePair = 23,
  kTraceSubscriptionsChanged = 60,
  kTraceQueued = 61,
  kTraceQueueProcessed = 62,
  kTraceRegistryRepeat = 63,
  kTraceEnriched = 64,
  kTraceAnalysisRequest = 65,
  kTraceDetectionConfig = 66,
};

// A standard-library exception stopped at a boundary (an export or a host
// callback): what it was and where.
void TraceCaughtException(const char* where, const char* what);

}  // namespace Vexo::IoaController
