/*
 * Fills a firewall event from one of six host notification codes. FillFromNotification looks the
 * code up in a table and calls the matching Fill method, and any other code leaves the event
 * unfilled. Each Fill method sets its operation type and then runs shared steps that read the
 * header, process, protocols, addresses and ports into the event's fields. ReadCommonHeader has to
 * run before the local/remote readers, because they swap on the direction it stores. Values the
 * notification lacks keep their defaults, and an address pair is set only when both halves read.
 */
#include "controller/events/event_firewall.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "controller/events/event_services.h"
#include "controller/events/event_trace.h"
#include "controller/events/notification_reads.h"
#include "controller/events/typed_value_read.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/text/address_bytes_text.h"
#include "controller/util/text/value_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCodeDetectionRuleMatch = 0x200027;
constexpr uint32_t kCodeConnectionTraffic = 0x20001F;
constexpr uint32_t kCodeAccessControlReport = 0x200074;
constexpr uint32_t kCodeNetworkTelemetry = 0x200076;
constexpr uint32_t kCodeIdsReport = 0x20000B;
constexpr uint32_t kCodeDetection = 0x401C00D;

// The direction value for outbound traffic: the local/remote readers swap their pair for it, and
// the closed-connection record takes its remote address from the other side.
constexpr uint32_t kDirectionOutbound = 2;
// Process keys up to this value get the SYSTEM path when the notification gives none.
constexpr uint64_t kSystemProcessKey = 4;
constexpr char16_t kSystemPath[] = u"SYSTEM";
constexpr char16_t kUnknownPath[] = u"UNKNOWN_PATH";
constexpr char16_t kNotAvailable[] = u"N/A";

constexpr uint8_t kHttpMethodGet = 1;
constexpr uint8_t kHttpMethodPost = 2;

// A typed value that holds bytes (type 6).
std::optional<TypedValue> ReadByteValue(HostNotification* notification, const char16_t* name) {
  auto value = ReadTypedValue(notification, name);
  // Answers nothing both for a missing value and for one of another type.
  if (!value || value->type != kHostValueBytes) return std::nullopt;
  return value;
}

// The first bytes of a typed value as a number; nothing when the value is
// missing or shorter than the number.
template <typename T>
std::optional<T> LeadingNumber(HostNotification* notification, const char16_t* name) {
  const auto value = ReadTypedValue(notification, name);
  if (!value || value->bytes.size() < sizeof(T)) return std::nullopt;
  T number = 0;
  // Little-endian: the leading bytes 0x10, 0x27, 0x00, 0x00 give 10000 as uint32_t; bytes past the
  // first sizeof(T) are ignored.
  for (size_t i = 0; i < sizeof(T); ++i) number |= static_cast<T>(value->bytes[i]) << (8 * i);
  return number;
}

// Starts at zero and answers whatever ReadFixedExact leaves, giving the caller no sign of whether
// the read succeeded.
template <typename T>
T FixedOrZero(HostNotification* notification, const char16_t* name) {
  T value = 0;
  ReadFixedExact(notification, name, value);
  return value;
}

void TraceCode(const char* what, uint32_t code) {
  EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceFirewallCode, "firewall event {}: code {}",
                       what, code);
}

}  // namespace

std::u16string ReadTextOrDefault(HostNotification* notification, const char16_t* name, std::u16string_view fallback) {
  std::u16string text;
  // Only a negative status gives the fallback; a successful read of an empty text answers empty.
  if (static_cast<int32_t>(ReadNotificationText(notification, name, text)) < 0) return std::u16string(fallback);
  return text;
}

bool ExtractHttpRequest(const uint8_t* packet, uint32_t size, uint32_t offset, std::u16string& request,
                        uint8_t& method) {
  // Answers false, leaving request and method untouched, for a null packet, an offset at or past
  // the end, or a text with no blank line; otherwise request holds everything before the first
  // CRLF CRLF.
  if (packet == nullptr || offset >= size) return false;
  // Whole UTF-16 units from the offset to the packet's end; the text ends at
  // its first NUL.
  std::u16string text;
  // Size 9 and offset 4: the units at 4 and 6 are read and the lone byte at 8 is dropped; since
  // offset is below size, the test keeps every read inside the packet.
  for (uint32_t at = offset; size - at >= 2; at += 2) {
    const auto unit = static_cast<char16_t>(packet[at] | packet[at + 1] << 8);
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  const size_t end = text.find(u"\r\n\r\n");
  if (end == std::u16string::npos) return false;
  request = text.substr(0, end);
  method = 0;
  // Prefix tests only: any other start, such as PUT, leaves method at 0.
  if (request.starts_with(u"GET")) {
    method = kHttpMethodGet;
  } else if (request.starts_with(u"POST")) {
    method = kHttpMethodPost;
  }
  return true;
}

// ---- shared steps

void CEventFirewall::ReadCommonHeader(HostNotification* notification) {
  SetEventId(notification->GetEventId());
  // ActionTimestamp wins; Timestamp is used only when that is missing or shorter than eight bytes,
  // and with neither the field keeps its earlier value.
  if (auto stamp = LeadingNumber<uint64_t>(notification, u"ActionTimestamp")) {
    m_actionTimestamp = *stamp;
  } else if (auto fallback = LeadingNumber<uint64_t>(notification, u"Timestamp")) {
    m_actionTimestamp = *fallback;
  }
  m_direction = FixedOrZero<uint32_t>(notification, u"Direction");
  // Defaults the matched direction to the connection's; FillDetectionRuleMatch may replace it
  // later.
  m_matchedSessionDirection = m_direction;
}

void CEventFirewall::ReadProcess(HostNotification* notification) {
  // The path is kept as given, as the canonical image path.
  BaseStreamFields fields = CurrentBaseStreamFields();
  fields.canonicalImagePath = ReadTextOrDefault(notification, u"ProcessFullPath", u"");
  // Taken before the move, since fields is not read again after ApplyBaseStreamFields.
  const bool noPath = fields.canonicalImagePath.empty();
  ApplyBaseStreamFields(std::move(fields));
  SetProcessKey(FixedOrZero<uint64_t>(notification, u"PID"));
  SetThreadKey(FixedOrZero<uint64_t>(notification, u"TID"));
  if (!noPath) return;
  // Process keys 0 through 4 are named SYSTEM; re-reading the current fields keeps what the apply
  // above set.
  if (GetProcessKey() <= kSystemProcessKey) {
    fields = CurrentBaseStreamFields();
    fields.canonicalImagePath = kSystemPath;
    ApplyBaseStreamFields(std::move(fields));
  } else {
    // A missing creation timestamp reaches the lookup as 0.
    const uint64_t created = FixedOrZero<uint64_t>(notification, u"ProcessCreationTimestamp");
    SetPath(GetProcessImagePathByPid(TheEventServices().HostServiceProvider(), GetProcessKey(), created));
  }
}

void CEventFirewall::ReadProtocols(HostNotification* notification) {
  m_transportProtocol = FixedOrZero<uint32_t>(notification, u"ProtocolTL");
  m_applicationLayerProtocol = FixedOrZero<uint32_t>(notification, u"ProtocolAL");
  m_networkLayerProtocol = FixedOrZero<uint32_t>(notification, u"ProtocolNL");
}

void CEventFirewall::ReadLocalRemoteAddresses(HostNotification* notification) {
  const auto local = ReadByteValue(notification, u"IPLocal");
  const auto remote = ReadByteValue(notification, u"IPRemote");
  // Both must be bytes values or neither address is set. For inbound traffic the remote side is
  // the source and the local side the destination; with kDirectionOutbound the swap makes the
  // local side the source.
  if (!local || !remote) return;
  m_destinationAddress = IpAddressToText(local->bytes.data(), static_cast<uint32_t>(local->bytes.size()));
  m_sourceAddress = IpAddressToText(remote->bytes.data(), static_cast<uint32_t>(remote->bytes.size()));
  if (m_direction == kDirectionOutbound) std::swap(m_sourceAddress, m_destinationAddress);
}

void CEventFirewall::ReadSourceDestinationAddresses(HostNotification* notification) {
  const auto source = ReadByteValue(notification, u"IPSrc");
  const auto destination = ReadByteValue(notification, u"IPDst");
  if (!source || !destination) return;
  m_sourceAddress = IpAddressToText(source->bytes.data(), static_cast<uint32_t>(source->bytes.size()));
  m_destinationAddress = IpAddressToText(destination->bytes.data(), static_cast<uint32_t>(destination->bytes.size()));
}

void CEventFirewall::ReadLocalRemotePorts(HostNotification* notification) {
  // Read as 32-bit values and cut to their low 16 bits, then placed like the addresses: PortRemote
  // is the source unless the direction is outbound.
  m_destinationPort = static_cast<uint16_t>(FixedOrZero<uint32_t>(notification, u"PortLocal"));
  m_sourcePort = static_cast<uint16_t>(FixedOrZero<uint32_t>(notification, u"PortRemote"));
  if (m_direction == kDirectionOutbound) std::swap(m_sourcePort, m_destinationPort);
}

void CEventFirewall::ReadSourceDestinationPorts(HostNotification* notification) {
  // Read directly as 16-bit values with no direction swap, matching the IPSrc/IPDst reader.
  m_destinationPort = FixedOrZero<uint16_t>(notification, u"PortDst");
  m_sourcePort = FixedOrZero<uint16_t>(notification, u"PortSrc");
}

void CEventFirewall::ReadHttpRequest(HostNotification* notification) {
  const auto packet = ReadByteValue(notification, u"DpifMatchedRuleRawPacket");
  uint32_t offset = 0;
  // Needs both the raw packet and the application-layer offset; the header and method stay as they
  // were when either is missing or no request end is found.
  if (!packet || !ReadFixedExact(notification, u"DpifMatchedSessionAppLayerOffset", offset)) return;
  ExtractHttpRequest(packet->bytes.data(), static_cast<uint32_t>(packet->bytes.size()), offset, m_httpHeader,
                     m_httpMethod);
}

// ---- per code

void CEventFirewall::FillDetectionRuleMatch(HostNotification* notification) {
  SetOperationType(kOperationTypeDpifMatch);
  SetProcessKey(FixedOrZero<uint64_t>(notification, u"PID"));
  ReadFixedExact(notification, u"DpifRuleIdentifier", m_idsRuleId);
  ReadCommonHeader(notification);
  ReadProcess(notification);
  ReadProtocols(notification);
  ReadSourceDestinationPorts(notification);
  ReadSourceDestinationAddresses(notification);
  ReadNotificationText(notification, u"DpifRuleMessage", m_idsRuleMessage);
  ReadFixedExact(notification, u"DpifRuleType", m_idsRuleType);
  ReadFixedExact(notification, u"DpifRuleDetectionId", m_detectionId);
  ReadFixedExact(notification, u"Action", m_firewallAction);
  ReadFixedExact(notification, u"DpifMatchCounter", m_matchCounter);
  ReadFixedExact(notification, u"Attacker", m_attacker);
  // Read after ReadCommonHeader, so that a zero here can fall back to m_direction on the next
  // line.
  ReadFixedExact(notification, u"DpifMatchedSessionDirection", m_matchedSessionDirection);
  if (m_matchedSessionDirection == 0) m_matchedSessionDirection = m_direction;
  ReadHttpRequest(notification);
}

void CEventFirewall::FillConnectionTraffic(HostNotification* notification) {
  SetOperationType(kOperationTypeConnectionTraffic);
  ReadCommonHeader(notification);
  ReadProcess(notification);
  ClosedConnectionRecord& closed = m_closedConnection;
  // A path still empty after ReadProcess's lookup becomes UNKNOWN_PATH; with no canonizer the
  // record's path stays as it was.
  if (GetCanonicalImagePath().empty()) {
    closed.canonicalImagePath = kUnknownPath;
  } else if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) {
    // The record's user is still empty here.
    closed.canonicalImagePath =
        canonizer->CanonicalizeForProcess(GetCanonicalImagePath(), GetUserToken(), closed.user, GetProcessKey());
  }
  ReadSourceDestinationAddresses(notification);
  ReadSourceDestinationPorts(notification);
  ReadNotificationText(notification, u"CloseRemoteHost", m_closeRemoteHost);
  ReadFixedExact(notification, u"bytesSent", m_bytesSent);
  ReadFixedExact(notification, u"bytesReceive", m_bytesReceived);

  // The record is filled after all reads, so it copies the final byte counts, addresses and user.
  closed.processUid = TheEventServices().ResolveProcessUid(GetProcessKey());
  closed.bytesSent = m_bytesSent;
  closed.bytesReceived = m_bytesReceived;
  closed.user = GetUserName();
  closed.remoteAddress = m_direction != kDirectionOutbound ? m_sourceAddress : m_destinationAddress;
  closed.destinationPort = m_destinationPort;
  closed.remoteHost = m_closeRemoteHost;
  closed.threadKey = GetThreadKey();
}

void CEventFirewall::FillAccessControlReport(HostNotification* notification) {
  SetOperationType(kOperationTypeNacReport);
  ReadCommonHeader(notification);
  ReadProcess(notification);
  ReadProtocols(notification);
  // Runs after ReadCommonHeader, since the local/remote swap depends on m_direction.
  ReadLocalRemoteAddresses(notification);
  ReadLocalRemotePorts(notification);
  m_productAction = FixedOrZero<uint32_t>(notification, u"Action");
  m_connectionDenyReason = FixedOrZero<uint32_t>(notification, u"ConnectionDenyReason");
  // Texts that fail to read become N/A, while the remote host name falls back to empty.
  m_ruleId = ReadTextOrDefault(notification, u"RuleID", kNotAvailable);
  m_remoteMachineDeviceId = ReadTextOrDefault(notification, u"RemoteMachineDeviceId", kNotAvailable);
  m_analysisMode = FixedOrZero<uint32_t>(notification, u"AnalysisMode");
  // Fixed for this code rather than read from the notification.
  m_attacker = 1;
  m_matchCounter = 1;
  SetRemoteHostName(ReadTextOrDefault(notification, u"RemoteMachineName", u""));
}

void CEventFirewall::FillNetworkTelemetry(HostNotification* notification) {
  TraceCode("network telemetry", kCodeNetworkTelemetry);
  SetOperationType(kOperationTypeMitreAtNetwork);
  ReadCommonHeader(notification);
  ReadProcess(notification);
  ReadProtocols(notification);
  ReadLocalRemoteAddresses(notification);
  ReadLocalRemotePorts(notification);
  m_entropyPostValue = FixedOrZero<uint32_t>(notification, u"EntropyPostValue");
}

void CEventFirewall::FillIdsReport(HostNotification* notification) {
  SetOperationType(kOperationTypeIdsReport);
  ReadCommonHeader(notification);
  // No process step for IDS reports, so the event's process fields are not filled.
  ReadProtocols(notification);
  ReadSourceDestinationAddresses(notification);
  ReadSourceDestinationPorts(notification);
  if (const auto mac = ReadByteValue(notification, u"MACSrc")) {
    m_sourceMac = FormatMacAddress(mac->bytes.data(), static_cast<uint32_t>(mac->bytes.size()));
  }
  if (const auto mac = ReadByteValue(notification, u"MACDst")) {
    m_destinationMac = FormatMacAddress(mac->bytes.data(), static_cast<uint32_t>(mac->bytes.size()));
  }
  // Each field is set only when its value has at least four bytes; shorter or missing values leave
  // the field as it was.
  if (auto value = LeadingNumber<uint32_t>(notification, u"Action")) m_firewallAction = *value;
  if (auto value = LeadingNumber<uint32_t>(notification, u"AttackType")) m_attackType = *value;
  if (auto value = LeadingNumber<uint32_t>(notification, u"SubAttackType")) m_subAttackType = *value;
  if (auto value = LeadingNumber<uint32_t>(notification, u"AttackCounter")) m_matchCounter = *value;
}

void CEventFirewall::FillDetection(HostNotification* notification) {
  TraceCode("detection", kCodeDetection);
  SetOperationType(kOperationTypeDpifDetection);
  SetProcessKey(FixedOrZero<uint64_t>(notification, u"PID"));
  // The image path is looked up only for a non-zero PID, and without a creation time.
  if (GetProcessKey() != 0) {
    SetPath(GetProcessImagePathByPid(TheEventServices().HostServiceProvider(), GetProcessKey(), 0));
  }
  // DetectionID and ProductAction take the leading bytes of any typed value, unlike the exact
  // fixed reads the other codes use.
  if (auto value = LeadingNumber<uint32_t>(notification, u"DetectionID")) m_detectionId = *value;
  if (auto value = LeadingNumber<uint32_t>(notification, u"ProductAction")) m_productAction = *value;
}

// The codes this class fills, in the order of their table; any other code
// (0x20001E "CONNECTION_EVENT" among them) fills nothing.
void CEventFirewall::FillFromNotification(HostNotification* notification, uint32_t code) {
  if (notification == nullptr) return;
  struct CodeFill {
    uint32_t code;
    void (CEventFirewall::*fill)(HostNotification*);
  };
  static constexpr CodeFill kFills[] = {
      {kCodeDetectionRuleMatch, &CEventFirewall::FillDetectionRuleMatch},
      {kCodeConnectionTraffic, &CEventFirewall::FillConnectionTraffic},
      {kCodeAccessControlReport, &CEventFirewall::FillAccessControlReport},
      {kCodeNetworkTelemetry, &CEventFirewall::FillNetworkTelemetry},
      {kCodeIdsReport, &CEventFirewall::FillIdsReport},
      {kCodeDetection, &CEventFirewall::FillDetection},
  };
  // A linear search over the table: the first row whose code matches runs its Fill method, and the
  // loop returns.
  for (const CodeFill& row : kFills) {
    if (row.code == code) {
      (this->*row.fill)(notification);
      return;
    }
  }
}

// A null notification or an unknown code still yields an event, with nothing filled.
std::unique_ptr<CEventBase> CreateEventFirewall(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventFirewall>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
