/*
 * Fills a firewall event from one of three host notifications, chosen by the code
 * LoadFromNotification receives: a closed connection with its byte counts, a rule match with
 * addresses, ports, rule data and any HTTP request header, or connection telemetry. Each reader
 * sets the operation type, then reads named notification values into members. The rule-match and
 * telemetry readers share ReadProtocols. Address fields are written only when their value holds
 * bytes. GetClassValue serves the members by numeric field code through the ClassFields table, and
 * SetClassValue refuses every code.
 */
#include "ioa/controller/event_firewall.h"

#include <utility>

#include "controller/util/text/value_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/notification_values.h"

namespace Vexo::IoaController {

namespace {

// Notification codes LoadFromNotification dispatches on; each selects one reader and the operation
// type it sets.
constexpr uint32_t kConnectionClose = 0x20001F;
constexpr uint32_t kRuleMatch = 0x200027;
constexpr uint32_t kTelemetry = 0x200076;

// Process id given to a rule match whose thread id cannot be read or whose process id is 0.
constexpr uint64_t kSystemProcess = 4;
// Values of the rule match's side value: 1 copies the source address into field 173, 2 the
// destination address; any other value leaves 173 as it was.
constexpr uint32_t kAttackerIsSource = 1;
constexpr uint32_t kAttackerIsDestination = 2;
// Telemetry direction that swaps the two ends after the local end is placed as destination and the
// remote end as source.
constexpr uint32_t kDirectionInbound = 2;

// Values for field 174; a header starting with neither prefix leaves it 0.
constexpr uint32_t kHttpGet = 1;
constexpr uint32_t kHttpPost = 2;

// The address text of a byte-block value; empty for any other value.
std::u16string AddressText(const HeldValue& value) {
  if (!value.Held() || value.Type() != kHostValueBytes) return {};
  const std::span<const uint8_t> bytes = value.Bytes();
  // The span's length is narrowed to 32 bits for the converter.
  return Controller::IpAddressToText(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

// clang-format off
struct CEventFirewall::ClassFields {
  // Maps field codes to members for GetClassValue; no row is settable, which matches SetClassValue
  // refusing every code.
  static constexpr FieldRow<CEventFirewall> kRows[] = {
    {36,  &CEventFirewall::m_transportProtocol,   false},
    {156, &CEventFirewall::m_direction,           false},
    {157, &CEventFirewall::m_ruleIdentifier,      false},
    {158, &CEventFirewall::m_sourcePort,          false},
    {159, &CEventFirewall::m_destinationPort,     false},
    {160, &CEventFirewall::m_bytesSent,           false},
    {161, &CEventFirewall::m_bytesReceived,       false},
    {162, &CEventFirewall::m_ruleMessage,         false},
    {163, &CEventFirewall::m_sourceAddress,       false},
    {164, &CEventFirewall::m_destinationAddress,  false},
    {167, &CEventFirewall::m_ruleType,            false},
    {168, &CEventFirewall::m_ruleDetectionId,     false},
    {169, &CEventFirewall::m_action,              false},
    {170, &CEventFirewall::m_matchCounter,        false},
    {171, &CEventFirewall::m_networkProtocol,     false},
    {172, &CEventFirewall::m_applicationProtocol, false},
    {173, &CEventFirewall::m_attackerAddress,     false},
    {174, &CEventFirewall::m_httpMethod,          false},
    {175, &CEventFirewall::m_httpHeader,          false},
    {176, &CEventFirewall::m_entropy,             false},
  };
};
// clang-format on

VexoPtr<CEventBase> CEventFirewall::Create(const EventEnvironment& environment) {
  // The constructor is private, so Create is how an event is built; it is handed back as a
  // base-class pointer.
  return VexoPtr<CEventBase>::Adopt(new CEventFirewall(environment));
}

void CEventFirewall::LoadFromNotification(HostNotification* notification, uint32_t code) {
  // A null notification leaves the event unfilled, whatever the code.
  if (notification == nullptr) return;
  switch (code) {
    case kConnectionClose:
      ReadConnectionClose(notification);
      break;
    case kRuleMatch:
      ReadRuleMatch(notification);
      break;
    case kTelemetry:
      ReadTelemetry(notification);
      break;
    default:
      break;  // no operation: the event is not evaluated
  }
}

void CEventFirewall::ReadConnectionClose(HostNotification* notification) {
  // Only process, thread, event id and the two byte counts are read here; addresses, ports and
  // rule fields are not touched.
  m_operationType = kOperationTypeConnectionTraffic;
  ReadDirect(notification, u"PID", m_processId);
  ReadDirect(notification, u"TID", m_threadId);
  m_eventId = notification->GetEventId();
  ReadDirect(notification, u"bytesSent", m_bytesSent);
  ReadDirect(notification, u"bytesReceive", m_bytesReceived);
  ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                            "connection closed: event {}, {} bytes sent, {} bytes received", m_eventId, m_bytesSent,
                            m_bytesReceived);
}

// Each protocol layer comes from its own named value read with Read4.
void CEventFirewall::ReadProtocols(HostNotification* notification) {
  m_transportProtocol = Read4(notification, u"ProtocolTL");
  m_applicationProtocol = Read4(notification, u"ProtocolAL");
  m_networkProtocol = Read4(notification, u"ProtocolNL");
}

void CEventFirewall::ReadRuleMatch(HostNotification* notification) {
  m_operationType = kOperationTypeDpifMatch;
  ReadDirect(notification, u"DpifRuleIdentifier", m_ruleIdentifier);
  ReadDirect(notification, u"PID", m_processId);
  // Without a thread, or without a process, the match belongs to System.
  if (!ReadDirect(notification, u"TID", m_threadId) || m_processId == 0) m_processId = kSystemProcess;
  ReadProtocols(notification);
  m_eventId = notification->GetEventId();
  ReadDirect(notification, u"Direction", m_direction);
  ReadDirect(notification, u"PortSrc", m_sourcePort);
  ReadDirect(notification, u"PortDst", m_destinationPort);
  {
    // The source address also becomes the origin machine address; both are written only when IPSrc
    // holds bytes, so a missing value leaves them unchanged.
    const HeldValue source(notification, u"IPSrc");
    if (source.Held() && source.Type() == kHostValueBytes) {
      m_sourceAddress = AddressText(source);
      m_originMachineAddress = m_sourceAddress;
    }
  }
  {
    const HeldValue destination(notification, u"IPDst");
    if (destination.Held() && destination.Type() == kHostValueBytes) m_destinationAddress = AddressText(destination);
  }
  ReadText(notification, u"DpifRuleMessage", m_ruleMessage);
  ReadDirect(notification, u"DpifRuleType", m_ruleType);
  ReadDirect(notification, u"DpifRuleDetectionId", m_ruleDetectionId);
  ReadDirect(notification, u"Action", m_action);
  ReadDirect(notification, u"DpifMatchCounter", m_matchCounter);
  // Must run after both addresses are read, because it copies their text; reordering would copy
  // empty or stale text.
  switch (Read4(notification, u"Attacker")) {
    case kAttackerIsSource:
      m_attackerAddress = m_sourceAddress;
      break;
    case kAttackerIsDestination:
      m_attackerAddress = m_destinationAddress;
      break;
    default:
      break;
  }
  // Runs last and fills fields 174 and 175 only when a raw packet, an in-range offset and a blank
  // line are all present.
  ReadHttpRequest(notification);
}

void CEventFirewall::ReadHttpRequest(HostNotification* notification) {
  const HeldValue packet(notification, u"DpifMatchedRuleRawPacket");
  if (!packet.Held() || packet.Type() != kHostValueBytes) return;
  const std::optional<uint32_t> offset = ReadFixed<uint32_t>(notification, u"DpifMatchedSessionAppLayerOffset");
  const std::span<const uint8_t> bytes = packet.Bytes();
  // The offset must exist and fall inside the packet. Example: a 40-byte packet with offset 40
  // returns without touching the HTTP fields.
  if (!offset || *offset >= bytes.size()) return;
  // The request ends at its blank line, within the packet.
  const std::u16string text = TextOfBytes(bytes.subspan(*offset));
  // Example: "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody" gives header "GET / HTTP/1.1\r\nHost: a" and
  // method 1; with no blank line nothing is stored.
  const size_t end = text.find(u"\r\n\r\n");
  if (end == std::u16string::npos) return;
  m_httpHeader = text.substr(0, end);
  if (m_httpHeader.starts_with(u"GET")) {
    m_httpMethod = kHttpGet;
  } else if (m_httpHeader.starts_with(u"POST")) {
    m_httpMethod = kHttpPost;
  }
}

void CEventFirewall::ReadTelemetry(HostNotification* notification) {
  ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt, "network telemetry: event {}",
                            notification->GetEventId());
  // Unlike the rule match, telemetry reads PID and TID with Read8, takes the image path, and
  // applies no System fallback.
  m_operationType = kOperationTypeMitreAtNetwork;
  m_eventId = notification->GetEventId();
  m_direction = Read4(notification, u"Direction");
  m_imagePath = ReadTextValue(notification, u"ProcessFullPath").value_or(std::u16string());
  m_processId = Read8(notification, u"PID");
  m_threadId = Read8(notification, u"TID");
  ReadProtocols(notification);
  {
    const HeldValue local(notification, u"IPLocal");
    const HeldValue remote(notification, u"IPRemote");
    if (!local.Bytes().empty() && !remote.Bytes().empty() && local.Type() == kHostValueBytes &&
        remote.Type() == kHostValueBytes) {
      m_destinationAddress = AddressText(local);
      m_sourceAddress = AddressText(remote);
      if (m_direction == kDirectionInbound) std::swap(m_sourceAddress, m_destinationAddress);
    }
  }
  // Ports are cast to 16 bits and swapped by the same inbound rule, but separately from the
  // addresses, so they swap even when no address was written.
  m_destinationPort = static_cast<uint16_t>(Read4(notification, u"PortLocal"));
  m_sourcePort = static_cast<uint16_t>(Read4(notification, u"PortRemote"));
  if (m_direction == kDirectionInbound) std::swap(m_sourcePort, m_destinationPort);
  m_entropy = Read4(notification, u"EntropyPostValue");
}

uint32_t CEventFirewall::GetClassValue(uint32_t code, IVexoSerializable* value) {
  // Serves the codes listed in ClassFields::kRows from their members.
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

// No firewall field can be written; every code returns VEXO_E_NOT_CACHED.
uint32_t CEventFirewall::SetClassValue(uint32_t, IVexoSerializable*) { return VEXO_E_NOT_CACHED; }

}  // namespace Vexo::IoaController
