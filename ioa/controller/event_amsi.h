// CEventAmsi: the event of a script buffer submitted to the antimalware scan
// interface (0x200040; 0x200032 names the same event of the scan request).
#pragma once

#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"
#include "ioa/controller/address_handles.h"
#include "ioa/controller/event_base.h"

namespace Vexo::IoaController {

class CEventAmsi final : public CEventBase {
 public:
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;

 private:
  explicit CEventAmsi(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventAmsi() override = default;

  // 51: bytes of the command line with its NUL; 52: the handle of its
  // characters (valid while the event lives and the text is unchanged).
  uint32_t CommandLineSize();
  uint32_t CommandLineAddress();

  struct ClassFields;  // its field rows (event_fields.h), defined in event_amsi.cpp

  uint32_t m_session = 0;                 // 47
  std::u16string m_appName;               // 48 ("AmsiScript")
  std::u16string m_contentName;           // 49
  std::u16string m_content;               // 50 ("AmsiBuffer")
  std::u16string m_processPath;           // 53
  std::u16string m_canonicalProcessPath;  // 54, settable
  AddressHandle m_commandLineHandle;
};

}  // namespace Vexo::IoaController
