/*
 * Fills a session-login event from a host logon-session notification. It reads the action, logon
 * type, user, domain, interactive and local flags, and the remote machine and its IP, falling back
 * to the LogonClient fields. It then reads the port, result code and logon id. Finally it corrects
 * the logon type of interactive logons and copies the remote host and "Domain\User" into the base
 * event. The destination port is the machine's remote-desktop port rather than a notification
 * field.
 */
#include "controller/events/event_session_logins.h"

#include "controller/events/notification_reads.h"
#include "controller/util/system/rdp_port.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "platform/text/text.h"

namespace Vexo::Controller {
namespace {

// Windows logon types.
constexpr uint32_t kLogonTypeUnset = 0;
constexpr uint32_t kLogonTypeInteractive = 2;
constexpr uint32_t kLogonTypeNetwork = 3;
constexpr uint32_t kLogonTypeRemoteInteractive = 10;

}  // namespace

// The RDP port number is narrowed to 16 bits.
uint16_t CEventSessionLogins::GetDestinationPort() const { return static_cast<uint16_t>(GetRdpPortNumber()); }

void CEventSessionLogins::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetOperationType(kOperationTypeSessionLogins);
  SetEventId(notification->GetEventId());

  ReadFixedExact(notification, u"ActionType", m_actionType);
  ReadFixedExact(notification, u"Type", m_logonType);
  ReadNotificationText(notification, u"User", m_user);
  ReadNotificationText(notification, u"Domain", m_domain);
  ReadFixedExact(notification, u"IsInteractive", m_interactive);
  ReadFixedExact(notification, u"IsLocal", m_local);

  // The LogonClientMachine field is read only when RemoteMachine gives an empty text, whether the
  // field is absent or present but empty. The IP below follows the same rule.
  ReadNotificationText(notification, u"RemoteMachine", m_remoteMachine);
  if (m_remoteMachine.empty()) {
    ReadNotificationText(notification, u"LogonClientMachine", m_remoteMachine);
  }
  ReadNotificationText(notification, u"RemoteMachineIP", m_remoteMachineIp);
  if (m_remoteMachineIp.empty()) {
    ReadNotificationText(notification, u"LogonClientMachineIP", m_remoteMachineIp);
  }
  // The base's remote address receives the IP chosen after the fallback.
  SetRemoteAddress(m_remoteMachineIp);

  // The port comes as a text; a value of another type leaves it 0.
  std::u16string port;
  // A non-negative status counts as success. The text is parsed with WideTextToInt and then
  // truncated to 16 bits, so a missing field leaves m_remotePort at 0.
  if (static_cast<int32_t>(ReadNotificationText(notification, u"RemotePort", port)) >= 0) {
    m_remotePort = static_cast<uint16_t>(Text::WideTextToInt(port));
  }

  ReadFixedExact(notification, u"ResultCode", m_resultCode);
  ReadFixedExact(notification, u"LogonId", m_logonId);

  // An interactive logon the host reports as unset or network is a console
  // logon when local, else a remote-desktop one.
  if ((m_logonType == kLogonTypeUnset || m_logonType == kLogonTypeNetwork) && m_interactive != 0) {
    // Example: type 3 with IsInteractive 1 and IsLocal 0 becomes 10, while the same logon with
    // IsLocal 1 becomes 2. Other types are kept as the host gave them.
    m_logonType = m_local != 0 ? kLogonTypeInteractive : kLogonTypeRemoteInteractive;
  }

  uint64_t processId = 0;
  // The process key is set only when ProcessId was read. Otherwise the base keeps its own default.
  if (ReadFixedExact(notification, u"ProcessId", processId)) {
    SetProcessKey(processId);
  }

  SetRemoteHostName(GetLoginRemoteMachine());
  // The remote user is the domain and user joined by a backslash. With both fields empty it is
  // just "\".
  SetRemoteUser(GetLoginDomain() + u"\\" + GetLoginUser());
}

std::unique_ptr<CEventBase> CreateEventSessionLogins(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventSessionLogins>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
