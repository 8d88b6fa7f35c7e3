// CEventSRF: the event of the host's upload-result notification 0x300100C:
// the origin of an uploaded file, its two MD5 texts and the result code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventSRF : public CEventBase {
 public:
  CEventSRF() = default;
  ~CEventSRF() override = default;

  uint32_t GetSrfOrigin() const override { return m_origin; }
  const std::u16string& GetSrfInnerMd5() const override { return m_innerMd5; }
  const std::u16string& GetSrfPacketMd5() const override { return m_packetMd5; }
  uint32_t GetSrfResult() const override { return m_result; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  uint32_t m_origin = 0;
  std::u16string m_innerMd5;
  std::u16string m_packetMd5;
  uint32_t m_result = 0;
};

std::unique_ptr<CEventBase> CreateEventSRF(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
