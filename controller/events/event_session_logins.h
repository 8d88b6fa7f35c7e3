// CEventSessionLogins: the event of the host's logon-session notifications
// 0x20002D and 0x20002E: a session opened, closed or refused, with its user,
// logon type and remote client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

// The local address of every session-login event. The host does not say on
// which address a session came in, so one fixed private address stands for
// the machine.
inline constexpr char16_t kSessionLoginLocalAddress[] = u"10.0.0.1";

class CEventSessionLogins : public CEventBase {
 public:
  CEventSessionLogins() = default;
  ~CEventSessionLogins() override = default;

  int32_t GetLoginActionType() const override { return m_actionType; }
  uint32_t GetLoginType() const override { return m_logonType; }
  uint32_t GetLoginResultCode() const override { return m_resultCode; }
  const std::u16string& GetLoginDomain() const override { return m_domain; }
  const std::u16string& GetLoginUser() const override { return m_user; }
  bool IsLoginInteractive() const override { return m_interactive != 0; }
  const std::u16string& GetLoginRemoteMachine() const override { return m_remoteMachine; }
  const std::u16string& GetLoginRemoteMachineIp() const override { return m_remoteMachineIp; }
  uint16_t GetLoginRemotePort() const override { return m_remotePort; }
  uint64_t GetLogonId() const override { return m_logonId; }
  // The client's side answers through the login getters, so that a class
  // derived from this one changes both.
  uint16_t GetSourcePort() const override { return GetLoginRemotePort(); }
  const std::u16string& GetSourceAddress() const override { return GetLoginRemoteMachineIp(); }
  const std::u16string& GetRemoteHost() const override { return GetLoginRemoteMachine(); }
  const std::u16string& GetDestinationAddress() const override { return m_localAddress; }
  // The machine's remote-desktop listening port.
  uint16_t GetDestinationPort() const override;

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  int32_t m_actionType = -1;
  uint32_t m_logonType = 0;
  std::u16string m_user;
  std::u16string m_domain;
  uint8_t m_interactive = 0;
  std::u16string m_localAddress = kSessionLoginLocalAddress;
  std::u16string m_remoteMachine;
  std::u16string m_remoteMachineIp;
  uint16_t m_remotePort = 0;
  uint32_t m_resultCode = 0xFFFFFFFF;
  uint8_t m_local = 0;
  uint64_t m_logonId = 0xFFFFFFFFFFFFFFFF;
};

std::unique_ptr<CEventBase> CreateEventSessionLogins(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
