// What the plug-in tells the host once an evidence analysis has judged an
// offending process: the decoy incident report 0x04033001 (at most once per
// interception) and, for a verdict that calls for it, the request to block
// the remote address the operation came from (0x200036).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/vexo_ptr.h"
#include "hostapi/notification.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Decoy {

inline constexpr uint32_t kIncidentReportCode = 0x04033001;
inline constexpr uint32_t kBlockRequestCode = 0x200036;
// Verdict actions that report (both) and that block the address (the first).
inline constexpr uint32_t kVerdictActionBlock = 6;
inline constexpr uint32_t kVerdictActionReport = 3;
inline constexpr uint32_t kDefaultBlockLifetimeSeconds = 600;

struct EvidenceVerdict {
  uint32_t action = 0;
  uint32_t result = 0;
};

// The block entry: "IPSrc" (the bytes), "PortList" (empty), "ProtocolNL"
// (0x0800 for 4 bytes, 0x86DD for 16), "TTL"; null for an address of
// neither size.
VexoPtr<IVexoSerializable> BuildBlockEntry(const std::vector<uint8_t>& address, uint32_t ttlSeconds);

// Adds the report's values: "Report", "SourceID", "Path", "ProductAction",
// "Result", and "InterceptionRemoteIpAddress" when there is an address.
void AddIncidentReportValues(HostNotification& report, const std::u16string& path, const std::vector<uint8_t>& address,
                             const EvidenceVerdict& verdict);

// Adds "RemoteUser" (domain\\user) and "InterceptionHostname" from the first
// remote session that the history knows for the interception and whose
// address text is exactly the address's. A computer name that is empty or
// itself an address is replaced by the reverse lookup of the address when
// that finds a name. Nothing without an address, a history or a session.
void AddRemoteSessionValues(HostNotification& report, ProcessHistoryService* history,
                            const std::vector<uint8_t>& address, uint32_t interceptionId);

// The host name of a numeric address by reverse lookup (a name, never the
// numeric form); nothing when the lookup fails.
std::optional<std::u16string> ResolveHostName(const std::u16string& addressText);

// True for a numeric IPv4 or IPv6 address.
bool IsAddressText(const std::u16string& text);

}  // namespace Vexo::Decoy
