/*
 * Builds the logon-session event from a host notification. LoadFromNotification sets the operation
 * type and event id, reads each named value into the class's own fields and then traces the
 * result. The field rows below let GetClassValue read these fields by code, while SetClassValue
 * writes only the rows marked settable. LeadingDecimal turns the remote port, which arrives as
 * text, into a number.
 */
#include "ioa/controller/event_session_login.h"

#include <limits>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/notification_values.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {

// clang-format off
struct CEventSessionLogin::ClassFields {
  // Codes 135 to 145 map to this class's fields. Only 136, the logon type, is marked settable, so
  // every other code is read-only from outside.
  static constexpr FieldRow<CEventSessionLogin> kRows[] = {
    {135, &CEventSessionLogin::m_actionType,    false},
    {136, &CEventSessionLogin::m_logonType,     true},
    {137, &CEventSessionLogin::m_resultCode,    false},
    {138, &CEventSessionLogin::m_domain,        false},
    {139, &CEventSessionLogin::m_userName,      false},
    {140, &CEventSessionLogin::m_interactive,   false},
    {141, &CEventSessionLogin::m_clientMachine, false},
    {142, &CEventSessionLogin::m_clientAddress, false},
    {143, &CEventSessionLogin::m_remotePort,    false},
    {144, &CEventSessionLogin::m_logonId,       false},
    {145, &CEventSessionLogin::m_local,         false},
  };
};
// clang-format on

int32_t LeadingDecimal(std::u16string_view text) {
  // Reads the way a signed 32-bit text conversion does. For "  -42abc" it skips the blanks, takes
  // the sign, reads 4 and 2, stops at 'a' and returns -42. Text with no digit returns 0.
  size_t i = 0;
  while (i < text.size() && Text::IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t number = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    number = number * 10 + (text[i] - u'0');
    // The bound sits one above the int32 maximum so that "-2147483648" reads whole and negates to
    // exactly the minimum. A longer run such as "99999999999" breaks once it passes the bound, and
    // the clamp below returns 2147483647. The value before the last multiply is at most
    // 2147483648, so the product stays within int64.
    if (number > int64_t{std::numeric_limits<int32_t>::max()} + 1) break;  // clamped below
  }
  if (negative) number = -number;
  if (number > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (number < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(number);
}

VexoPtr<CEventBase> CEventSessionLogin::Create(const EventEnvironment& environment) {
  return VexoPtr<CEventBase>::Adopt(new CEventSessionLogin(environment));
}

void CEventSessionLogin::LoadFromNotification(HostNotification* notification, uint32_t) {
  if (notification == nullptr) return;
  // The code argument is ignored, because this class serves a single notification.
  m_operationType = kOperationTypeSessionLogins;
  m_eventId = notification->GetEventId();
  ReadDirect(notification, u"ActionType", m_actionType);
  ReadDirect(notification, u"Type", m_logonType);
  ReadText(notification, u"User", m_userName);
  ReadText(notification, u"Domain", m_domain);
  ReadDirect(notification, u"IsInteractive", m_interactive);
  ReadDirect(notification, u"IsLocal", m_local);
  ReadText(notification, u"LogonClientMachine", m_clientMachine);
  ReadText(notification, u"LogonClientMachineIP", m_clientAddress);
  if (std::optional<std::u16string> port = ReadTextValue(notification, u"RemotePort")) {
    // The cast keeps the low 16 bits: "8080" gives 8080 and "70000" gives 4464.
    m_remotePort = static_cast<uint16_t>(LeadingDecimal(*port));
  }
  ReadDirect(notification, u"ResultCode", m_resultCode);
  ReadDirect(notification, u"LogonId", m_logonId);
  ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                            "session login: action {}, type {}, user {}\\{}, interactive {}, local {}, client {} {}, "
                            "port {}, result {}, logon id {}",
                            m_actionType, m_logonType, m_domain, m_userName, m_interactive, m_local, m_clientMachine,
                            m_clientAddress, m_remotePort, m_resultCode, m_logonId);
}

uint32_t CEventSessionLogin::GetClassValue(uint32_t code, IVexoSerializable* value) {
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

uint32_t CEventSessionLogin::SetClassValue(uint32_t code, IVexoSerializable* value) {
  const auto* row = FindFieldRow<ClassFields::kRows>(code);
  // A code with no row, or with a read-only row, returns VEXO_E_NOT_CACHED and writes nothing.
  if (row != nullptr && row->settable) return WriteFieldRow(*this, *row, value);
  return VEXO_E_NOT_CACHED;
}

}  // namespace Vexo::IoaController
