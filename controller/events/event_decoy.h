// CEventDecoy: the event of the host's notification 0x4033001: an incident
// on a decoy file, with the acting process and the files from the
// notification's behaviour record and the peer that touched it.
#pragma once

#include <cstdint>
#include <memory>

#include "controller/events/event_base.h"
#include "controller/util/system/ol_event_record.h"

namespace Vexo::Controller {

class CEventDecoy : public CEventBase {
 public:
  CEventDecoy() = default;
  ~CEventDecoy() override = default;

  uint32_t GetDetectionId() const override { return m_detectionId; }
  uint32_t GetProductAction() const override { return m_productAction; }
  // The plug-in's result; no consumer asks for it through the base.
  uint32_t GetResult() const { return m_result; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

  // The record's header and its image, target and address items.
  void ApplyRecord(const OlEventRecordReader& record);

 private:
  uint32_t m_detectionId = 0;
  uint32_t m_productAction = 0;
  uint32_t m_result = 0;
};

std::unique_ptr<CEventBase> CreateEventDecoy(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
