// CEventFirewall: the event of the network sensor's notifications: a closed
// connection with its traffic counts (0x20001F), a match of a
// deep-packet-inspection rule (0x200027) and the advanced telemetry of one
// connection (0x200076). 0x20001E builds an event without an operation.
// Codes 163/158 always carry the source end and 164/159 the destination.
#pragma once

#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"

namespace Vexo::IoaController {

class CEventFirewall final : public CEventBase {
 public:
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;

 private:
  explicit CEventFirewall(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventFirewall() override = default;

  void ReadConnectionClose(HostNotification* notification);
  void ReadRuleMatch(HostNotification* notification);
  void ReadTelemetry(HostNotification* notification);
  void ReadProtocols(HostNotification* notification);
  void ReadHttpRequest(HostNotification* notification);

  struct ClassFields;  // its field rows (event_fields.h), defined in event_firewall.cpp

  uint32_t m_transportProtocol = 0;     // 36
  uint32_t m_direction = 0;             // 156
  uint32_t m_ruleIdentifier = 0;        // 157
  uint16_t m_sourcePort = 0;            // 158
  uint16_t m_destinationPort = 0;       // 159
  uint64_t m_bytesSent = 0;             // 160
  uint64_t m_bytesReceived = 0;         // 161
  std::u16string m_ruleMessage;         // 162
  std::u16string m_sourceAddress;       // 163
  std::u16string m_destinationAddress;  // 164
  uint32_t m_ruleType = 0;              // 167
  uint32_t m_ruleDetectionId = 0;       // 168
  uint32_t m_action = 0;                // 169
  uint32_t m_matchCounter = 0;          // 170
  uint32_t m_networkProtocol = 0;       // 171
  uint32_t m_applicationProtocol = 0;   // 172
  std::u16string m_attackerAddress;     // 173
  uint32_t m_httpMethod = 0;            // 174: 0 none, 1 GET, 2 POST
  std::u16string m_httpHeader;          // 175
  uint32_t m_entropy = 0;               // 176
};

}  // namespace Vexo::IoaController
