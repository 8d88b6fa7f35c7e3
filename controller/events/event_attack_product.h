// EventAttackProduct: the event of the host's notification 0x200034: an
// attempt against the agent's self-protection. Consumers read the base's
// fields and its action code.
#pragma once

#include <cstdint>
#include <memory>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class EventAttackProduct : public CEventBase {
 public:
  EventAttackProduct();
  ~EventAttackProduct() override = default;

  uint32_t GetSelfProtectionNotificationId() const { return m_selfProtectionId; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  uint32_t m_selfProtectionId = 0;
};

std::unique_ptr<CEventBase> CreateEventAttackProduct(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
