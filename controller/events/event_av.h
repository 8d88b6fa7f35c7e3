// CEventAV: the event of the host's antivirus interception notifications
// 0x200001, 0x200002 and 0x200019: a file, process, thread, image-load or
// AMSI operation; the operation id inside the notification selects which
// values are read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventAV : public CEventBase {
 public:
  CEventAV() = default;
  ~CEventAV() override = default;

  // Never filled from a notification: 16 zero bytes.
  const uint8_t* GetFileKey() const override { return m_fileKey.data(); }
  bool IsNewFile() const override { return m_newFile != 0; }
  uint32_t GetIntegrityLevel() const override { return m_integrityLevel; }
  virtual int32_t GetAvSessionId() const { return GetSessionId(); }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  void ReadRecord(HostNotification* notification, bool threadItems);
  void ReadCommon(HostNotification* notification);
  void ReadProcessCreate(HostNotification* notification);
  void ReadImageLoad(HostNotification* notification);
  void ReadThreadCreate(HostNotification* notification);
  void ReadSampleFormat(HostNotification* notification);
  // "UserToken" (a 4-byte handle value) kept by the event; 0 when absent.
  uint32_t ReadUserToken(HostNotification* notification);
  // "ParentProcessPath" when it is not empty, else the image of `processId`.
  void SetParentPath(HostNotification* notification, uint64_t processId);

  uint8_t m_newFile = 0;
  std::array<uint8_t, 16> m_fileKey{};
  uint32_t m_integrityLevel = 0;
};

// Makes and fills the event; an image load of one of the agent's own
// injection modules, or by one of its own helper programs, is excluded.
std::unique_ptr<CEventBase> CreateEventAV(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
