// CEventFirewall: the network notifications of the firewall, network-access
// and intrusion-detection components: matched detection rules (with the HTTP
// request of the matched packet), closed connections with their traffic
// counters, access-control reports, advanced network telemetry, IDS reports
// and detections. Each code fills its own set of fields; any other code
// leaves the event with the base defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventFirewall : public CEventBase {
 public:
  CEventFirewall() = default;
  ~CEventFirewall() override = default;

  uint32_t GetTransportProtocol() const override { return m_transportProtocol; }
  uint32_t GetDirection() const override { return m_direction; }
  uint32_t GetIdsRuleId() const override { return m_idsRuleId; }
  uint16_t GetSourcePort() const override { return m_sourcePort; }
  uint16_t GetDestinationPort() const override { return m_destinationPort; }
  uint64_t GetBytesSent() const override { return m_bytesSent; }
  uint64_t GetBytesReceived() const override { return m_bytesReceived; }
  const ClosedConnectionRecord* GetClosedConnection() const override { return &m_closedConnection; }
  // The same record, writable: the operation that reports the closed
  // connection writes the acting image's path into it.
  ClosedConnectionRecord* MutableClosedConnection() { return &m_closedConnection; }
  const std::u16string& GetIdsRuleMessage() const override { return m_idsRuleMessage; }
  const std::u16string& GetSourceAddress() const override { return m_sourceAddress; }
  const std::u16string& GetDestinationAddress() const override { return m_destinationAddress; }
  const std::u16string& GetSourceMac() const override { return m_sourceMac; }
  const std::u16string& GetDestinationMac() const override { return m_destinationMac; }
  uint32_t GetIdsRuleType() const override { return m_idsRuleType; }
  uint32_t GetDetectionId() const override { return m_detectionId; }
  uint32_t GetFirewallAction() const override { return m_firewallAction; }
  uint32_t GetMatchCounter() const override { return m_matchCounter; }
  uint32_t GetNetworkLayerProtocol() const override { return m_networkLayerProtocol; }
  uint32_t GetApplicationLayerProtocol() const override { return m_applicationLayerProtocol; }
  const std::u16string& GetHttpHeader() const override { return m_httpHeader; }
  uint8_t GetHttpMethod() const override { return m_httpMethod; }
  uint32_t GetAttacker() const override { return m_attacker; }
  uint32_t GetMatchedSessionDirection() const override { return m_matchedSessionDirection; }
  uint64_t GetActionTimestamp() const override { return m_actionTimestamp; }
  std::u16string GetRuleId() const override { return m_ruleId; }
  std::u16string GetRemoteMachineDeviceId() const override { return m_remoteMachineDeviceId; }
  uint32_t GetAnalysisMode() const override { return m_analysisMode; }
  uint32_t GetConnectionDenyReason() const override { return m_connectionDenyReason; }
  uint32_t GetProductAction() const override { return m_productAction; }
  uint32_t GetEntropyPostValue() const override { return m_entropyPostValue; }
  uint32_t GetAttackType() const override { return m_attackType; }
  uint32_t GetSubAttackType() const override { return m_subAttackType; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  void ReadCommonHeader(HostNotification* notification);
  void ReadProcess(HostNotification* notification);
  void ReadProtocols(HostNotification* notification);
  void ReadLocalRemoteAddresses(HostNotification* notification);
  void ReadSourceDestinationAddresses(HostNotification* notification);
  void ReadLocalRemotePorts(HostNotification* notification);
  void ReadSourceDestinationPorts(HostNotification* notification);
  void ReadHttpRequest(HostNotification* notification);
  void FillDetectionRuleMatch(HostNotification* notification);
  void FillConnectionTraffic(HostNotification* notification);
  void FillAccessControlReport(HostNotification* notification);
  void FillNetworkTelemetry(HostNotification* notification);
  void FillIdsReport(HostNotification* notification);
  void FillDetection(HostNotification* notification);

  uint32_t m_transportProtocol = 0;
  uint32_t m_direction = 0;
  uint32_t m_idsRuleId = 0;
  uint16_t m_sourcePort = 0;
  uint16_t m_destinationPort = 0;
  uint64_t m_bytesSent = 0;
  uint64_t m_bytesReceived = 0;
  ClosedConnectionRecord m_closedConnection;
  std::u16string m_idsRuleMessage;
  std::u16string m_sourceAddress;
  std::u16string m_destinationAddress;
  std::u16string m_closeRemoteHost;
  std::u16string m_sourceMac;
  std::u16string m_destinationMac;
  uint32_t m_idsRuleType = 0;
  uint32_t m_detectionId = 0;
  uint32_t m_firewallAction = 0;
  uint32_t m_matchCounter = 0;
  uint32_t m_networkLayerProtocol = 0;
  uint32_t m_applicationLayerProtocol = 0;
  std::u16string m_httpHeader;
  uint8_t m_httpMethod = 0;
  uint32_t m_attacker = 0;
  uint32_t m_matchedSessionDirection = 0;
  uint64_t m_actionTimestamp = 0;
  std::u16string m_ruleId;
  std::u16string m_remoteMachineDeviceId;
  uint32_t m_analysisMode = 0;
  uint32_t m_connectionDenyReason = 0;
  uint32_t m_productAction = 0;
  uint32_t m_entropyPostValue = 0;
  uint32_t m_attackType = 0;
  uint32_t m_subAttackType = 0;
};

std::unique_ptr<CEventBase> CreateEventFirewall(HostNotification* notification, uint32_t code);

// The notification's text `name`, or `fallback` when it cannot be read as a
// text.
std::u16string ReadTextOrDefault(HostNotification* notification, const char16_t* name, std::u16string_view fallback);

// The HTTP request of a matched packet: the UTF-16 text from byte `offset`
// up to the blank line that ends the headers, looked for only within the
// packet (and the text, which ends at its first NUL). False, with nothing
// written, when the offset is not inside the packet or there is no blank
// line. The method is 1 for "GET", 2 for "POST", else 0.
bool ExtractHttpRequest(const uint8_t* packet, uint32_t size, uint32_t offset, std::u16string& request,
                        uint8_t& method);

}  // namespace Vexo::Controller
