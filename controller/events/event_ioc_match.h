// CEventIOCMatch: an indicator-of-compromise match reported by the host.
#pragma once

#include <memory>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

// One IOC match; its only own state is the matched text.
class CEventIOCMatch : public CEventBase {
 public:
  CEventIOCMatch() = default;
  ~CEventIOCMatch() override = default;

  // Empty until a fill reads the "IOCMatch" text.
  const std::u16string& GetIocMatch() const override { return m_iocMatch; }
  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  std::u16string m_iocMatch;
};

// Builds and fills a new event; a null notification returns it with its defaults.
std::unique_ptr<CEventBase> CreateEventIOCMatch(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
