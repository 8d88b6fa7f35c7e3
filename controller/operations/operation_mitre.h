// COperationInfoMitre: a MITRE technique event decorated by the host's
// decorate request. It carries the decoration text and mode its line shows,
// runs the MITRE file act when it is initialised and takes the
// notification's detection id.
#pragma once

#include <cstdint>
#include <string>

#include "controller/operations/operation_info.h"

namespace Vexo::Controller {

class COperationInfoMitre final : public COperationInfoBase {
 public:
  COperationInfoMitre(uint64_t eventId, bool active, bool scopeFlag) : COperationInfoBase(eventId, active, scopeFlag) {}

  // Makes the event, runs the MITRE file act at once, takes the event time
  // (0x80000000 when the time service knew it already, and without an
  // event), the records' classification and the notification's
  // "DetectionID" (kind 204 also classification 14).
  uint32_t Init(HostNotification* notification, uint32_t code) override;
  std::u16string GetDecorationText() override { return m_decorationText; }
  uint32_t GetDecorationMode() override { return m_decorationMode; }

  void SetDecoration(std::u16string text, uint8_t mode) {
    m_decorationText = std::move(text);
    m_decorationMode = mode;
  }

 private:
  std::u16string m_decorationText;
  uint8_t m_decorationMode = 0;
};

}  // namespace Vexo::Controller
