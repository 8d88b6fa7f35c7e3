// CEventVulnerableDriver: the event of the host's notification 0x4017002:
// the load of a driver that a driver rule lists as vulnerable. The outcome
// reaches the consumers as the base's action code.
#pragma once

#include <cstdint>
#include <memory>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventVulnerableDriver : public CEventBase {
 public:
  CEventVulnerableDriver() = default;
  ~CEventVulnerableDriver() override = default;

  uint32_t GetDetectionId() const override { return m_detectionId; }
  uint32_t GetLoadAction() const { return m_loadAction; }
  uint32_t GetRuleType() const { return m_ruleType; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  uint32_t m_loadAction = 0;
  uint32_t m_ruleType = 0;
  uint32_t m_detectionId = 0;
};

std::unique_ptr<CEventBase> CreateEventVulnerableDriver(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
