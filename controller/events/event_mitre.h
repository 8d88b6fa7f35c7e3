// CEventMitre: the event of the host's notification 0x200054: a behaviour
// matched to a MITRE technique, read from the notification's behaviour
// record. Its operation time and items 0x30 and 0x31 travel in the event
// stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"
#include "controller/util/system/ol_event_record.h"

namespace Vexo::Controller {

class CEventMitre : public CEventBase {
 public:
  CEventMitre() = default;
  ~CEventMitre() override = default;

  uint64_t GetMitreOperationTime() const { return m_operationTime; }
  uint32_t GetRecordItem30() const override { return m_item30; }
  bool GetRecordItem31() const override { return m_item31 != 0; }
  uint32_t GetRecordItem1B() const override { return m_item1B; }
  const std::u16string& GetRegistryValueName() const override { return m_item23; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;
  void Serialize(EventWriteStream& stream) const override;
  bool Deserialize(EventReadStream& stream) override;

  // The record's header and items (the fill's steps without a notification).
  void ApplyRecord(const OlEventRecordReader& record);

 private:
  uint64_t m_operationTime = 0;
  uint32_t m_item30 = 0;
  uint8_t m_item31 = 0;
  uint32_t m_item1B = 0;
  std::u16string m_item23;
};

std::unique_ptr<CEventBase> CreateEventMitre(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
