// CEventAppControl: the event of the host's notification 0x200013: an
// application checked by the application control, with its hashes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventAppControl : public CEventBase {
 public:
  CEventAppControl() = default;
  ~CEventAppControl() override = default;

  const uint8_t* GetMd5() const override { return m_md5.data(); }
  uint32_t GetSourceId() const override { return m_sourceId; }
  bool HasMd5() const override { return m_hasMd5 != 0; }
  bool HasSha256() const override { return m_hasSha256 != 0; }
  // The 32 SHA-256 bytes (zero when none came).
  virtual const uint8_t* GetSha256() const { return m_sha256.data(); }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  std::array<uint8_t, 16> m_md5{};
  std::array<uint8_t, 32> m_sha256{};
  uint32_t m_sourceId = 0;
  uint8_t m_hasMd5 = 0;
  uint8_t m_hasSha256 = 0;
};

std::unique_ptr<CEventBase> CreateEventAppControl(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
