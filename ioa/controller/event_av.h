// CEventAV: the event of what the antivirus interception saw (0x200001,
// 0x200002): a file opened or closed, a process created or opened, an
// image loaded. The operation id ("InterceptionEvent") chooses the reader.
// The user token the notification carries is kept as an impersonation
// duplicate for the event's life.
#pragma once

#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"
#include "platform/os/win_types.h"

namespace Vexo::IoaController {

class CEventAV final : public CEventBase {
 public:
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t KeptUserToken() const override;

 private:
  explicit CEventAV(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventAV() override;

  void ReadFileEvent(HostNotification* notification);        // reader A
  void ReadProcessCreation(HostNotification* notification);  // reader B
  void ReadImageLoad(HostNotification* notification);        // reader C
  void ReadProcessOpen(HostNotification* notification);
  // Keeps the token of "UserToken" and makes sure the process-user cache
  // knows the acting process (and the created one); the handle value read.
  uint32_t UserTokenStep(HostNotification* notification, bool createdProcess);

  struct ClassFields;  // its field rows (event_fields.h), defined in event_av.cpp

  bool m_newFile = false;         // 123
  uint32_t m_integrityLevel = 0;  // 124 ("IntegrityLevel")
  std::u16string m_internalName;  // 128 ("InternalName")
  Os::HANDLE m_keptToken = nullptr;
};

}  // namespace Vexo::IoaController
