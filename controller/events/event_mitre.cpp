/*
 * Fills a MITRE-technique event from the host's behaviour record. The record is read in place from
 * the notification's value and then given back. Its header sets the operation type, id, time and
 * process and thread keys, and a few items set the paths and numbered fields. A load-image
 * operation by process key 4 is retyped as a driver load. Serialize appends the operation time as
 * two 32-bit halves and then items 0x30 and 0x31 after the base fields. Deserialize reads them in
 * the same order and changes nothing unless every read succeeds.
 */
#include "controller/events/event_mitre.h"

#include <span>
#include <utility>

#include "controller/util/system/ol_event_cursor.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

constexpr uint64_t kSystemProcess = 4;

}  // namespace

// Items are applied in record order, so a repeated item number overwrites the earlier value;
// unlisted numbers are ignored.
void CEventMitre::ApplyRecord(const OlEventRecordReader& record) {
  const OlEventRecordHeader& header = record.Header();
  // Only the low 16 bits of the type word are the operation type.
  SetOperationType(header.operationType & 0xFFFF);
  SetOperationId(header.operationId);
  m_operationTime = header.operationTime;
  SetProcessKey(header.processId);
  SetThreadKey(header.threadId);
  record.ForEachItem([this](const OlEventRecordItem& item) {
    switch (item.type - kOlEventItemTypeBase) {
      case 0x00:
        SetPath(ReadItemText(item.data));
        break;
      case 0x03:
        SetTargetPath(ReadItemText(item.data));
        break;
      case 0x1B:
        ReadItemU32(item.data, m_item1B);
        break;
      case 0x23:
        m_item23 = ReadItemText(item.data);
        break;
      case 0x30:
        ReadItemU32(item.data, m_item30);
        break;
      case 0x31:
        ReadItemU8(item.data, m_item31);
        break;
      default:
        break;
    }
  });
}

void CEventMitre::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetEventId(notification->GetEventId());
  OlEventInterface value = AcquireOlEventInterface(notification);
  // Without a value only the event id is set.
  if (value.value != nullptr) {
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(value.value->data), value.value->size);
    if (auto record = OlEventRecordReader::Open(bytes)) {
      ApplyRecord(*record);
    }
    // Given back whether or not the record could be opened.
    notification->FreeValue(value.value.get());
  }
  // An image the System process loads is a driver.
  if (GetOperationType() == kOperationTypeMitreLoadImage && GetProcessKey() == kSystemProcess) {
    SetOperationType(kOperationTypeMitreLoadDriver);
  }
}

void CEventMitre::Serialize(EventWriteStream& stream) const {
  CEventBase::Serialize(stream);
  // Low half first, then high; Deserialize joins them in this order.
  stream.PutU32(static_cast<uint32_t>(m_operationTime));
  stream.PutU32(static_cast<uint32_t>(m_operationTime >> 32));
  stream.PutU32(m_item30);
  // Item 0x1B and the registry value name are not written to the stream.
  stream.PutU8(m_item31);
}

bool CEventMitre::Deserialize(EventReadStream& stream) {
  // Starts from the current base fields, and members are assigned only after every read has
  // succeeded, so a short stream leaves the event unchanged.
  BaseStreamFields base = CurrentBaseStreamFields();
  uint32_t timeLow = 0, timeHigh = 0, item30 = 0;
  uint8_t item31 = 0;
  if (!ReadBaseStreamFields(stream, base) || !stream.GetU32(timeLow) || !stream.GetU32(timeHigh) ||
      !stream.GetU32(item30) || !stream.GetU8(item31)) {
    return false;
  }
  ApplyBaseStreamFields(std::move(base));
  m_operationTime = static_cast<uint64_t>(timeHigh) << 32 | timeLow;
  m_item30 = item30;
  m_item31 = item31;
  return true;
}

std::unique_ptr<CEventBase> CreateEventMitre(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventMitre>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
