// CEventAmsi: the event of the host's notification 0x200040: a script
// buffer that a process handed to the antimalware scan interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventAmsi : public CEventBase {
 public:
  CEventAmsi() = default;
  ~CEventAmsi() override = default;

  uint32_t GetAmsiSession() const override { return m_session; }
  const std::u16string& GetAmsiAppName() const override { return m_appName; }
  const std::u16string& GetAmsiContentName() const override { return m_contentName; }
  const std::u16string& GetAmsiContent() const override { return m_content; }
  // The process path as the notification gives it; the base's image path
  // is not set from it.
  const std::u16string& GetAmsiProcessPath() const override { return m_processPath; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  uint32_t m_session = 0;
  std::u16string m_appName;
  std::u16string m_contentName;
  std::u16string m_content;
  std::u16string m_processPath;
};

std::unique_ptr<CEventBase> CreateEventAmsi(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
