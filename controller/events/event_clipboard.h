// CEventClipboard: the event of the host's notification 0x200021: a
// clipboard copy, its text kept in UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventClipboard : public CEventBase {
 public:
  CEventClipboard() = default;
  ~CEventClipboard() override = default;

  // The UTF-8 text with its NUL; null without a text.
  const char* GetClipboardText() const override { return m_text ? m_text->c_str() : nullptr; }
  // The text's bytes with the NUL; 0 without a text.
  uint32_t GetClipboardTextLength() const override { return m_text ? static_cast<uint32_t>(m_text->size() + 1) : 0; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  std::optional<std::string> m_text;
};

std::unique_ptr<CEventBase> CreateEventClipboard(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
