// CEventSessionLogin: the event of a logon session notification (0x20002E).
// Its enricher rewrites the logon type and fills the origin and user fields
// from what is read here.
#pragma once

#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"

namespace Vexo::IoaController {

class CEventSessionLogin final : public CEventBase {
 public:
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;

 private:
  explicit CEventSessionLogin(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventSessionLogin() override = default;

  struct ClassFields;  // its field rows (event_fields.h), defined in event_session_login.cpp

  uint32_t m_actionType = 0xFFFFFFFF;  // 135
  uint32_t m_logonType = 0;            // 136, settable
  uint32_t m_resultCode = 0;           // 137
  std::u16string m_domain;             // 138
  std::u16string m_userName;           // 139
  bool m_interactive = false;          // 140
  std::u16string m_clientMachine;      // 141
  std::u16string m_clientAddress;      // 142
  uint16_t m_remotePort = 0;           // 143
  uint64_t m_logonId = 0;              // 144
  bool m_local = false;                // 145
};

// The decimal number at the start of a text (blanks and a sign first), as a
// 32-bit signed conversion reads it (clamped); 0 when there is none.
int32_t LeadingDecimal(std::u16string_view text);

}  // namespace Vexo::IoaController
