// The trace provider of the detection settings and the behaviour object.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Controller {

// The one provider of the layer, "controller_rules".
const Os::TraceProvider& RulesTrace();

// Flag bits.
inline constexpr uint32_t kRulesTraceSettings = 0x1;   // settings read and applied
inline constexpr uint32_t kRulesTraceDocuments = 0x2;  // hook documents published or withdrawn
inline constexpr uint32_t kRulesTracePolicies = 0x4;   // block-unknown and deep-hardening decisions

enum RulesTraceMessage : uint32_t {
  kRulesTraceSettingsRead = 2,
  kRulesTraceDocumentRejected = 3,
  kRulesTracePublished = 4,
  kRulesTraceWithdrawn = 5,
  kRulesTraceNoMonitoringRules = 6,
  kRulesTracePolicyLoaded = 10,
  kRulesTracePolicyRefused = 11,
  kRulesTracePolicyDecision = 12,
  kRulesTraceDataControlSwitch = 40,
};

}  // namespace Vexo::Controller
