// The parts of a scenario's simulated machine that live beside the machine
// model: the System event log, the audit policy, the clock's start and the
// time zone. They are members of the scenario's "machine" object:
//
//   "clock": "2024-01-01 10:30:00"          UTC start of the manual clock
//   "time_zone_bias": -60                    minutes; UTC = local time + bias
//   "event_log": [{"record_id": 101, "provider": "Microsoft-Windows-Kernel-General",
//                  "event_id": 12, "qualifiers": 0, "level": 4,
//                  "time": "2024-01-01 07:59:30", "text": "...", "data": {"BootMode": 0}}]
//   "audit_policy": {"entries": [{"subcategory": "{0CCE9215-69AE-11D9-BED3-505054503030}",
//                                 "flags": 1}],
//                    "security_privilege": true}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/audit_policy.h"
#include "platform/os/event_log.h"

namespace Vexo::Host {

struct MachineExtras {
  std::optional<uint64_t> clockFileTime;
  std::optional<int32_t> timeZoneBias;
  std::vector<Os::SystemLogEvent> eventLog;
  Os::AuditPolicyState auditPolicy;
};

// The member names ReadMachineExtras reads.
inline constexpr const char* kMachineExtraMembers[] = {"clock", "time_zone_bias", "event_log", "audit_policy"};

// Reads the extras of the machine object (throws ScenarioError).
MachineExtras ReadMachineExtras(const nlohmann::json& machine, const std::string& place);

// "YYYY-MM-DD HH:MM:SS" (UTC) as a file time (throws ScenarioError).
uint64_t ReadUtcTime(const nlohmann::json& value, const std::string& place);

}  // namespace Vexo::Host
