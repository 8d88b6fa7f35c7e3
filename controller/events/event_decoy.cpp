/*
 * Builds the decoy-detection event from a host notification in two passes. First, the
 * notification's OL event record, when present and readable, gives the operation id, the process
 * and thread keys, the image and target paths and the peer address through ApplyRecord. Second,
 * the detection id, product action, result, remote user and host name are read from named
 * notification values. CreateEventDecoy makes the event and fills it in one step.
 */
#include "controller/events/event_decoy.h"

#include <span>

#include "controller/events/notification_reads.h"
#include "controller/util/system/ol_event_cursor.h"
#include "controller/util/text/value_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kItemImagePath = kOlEventItemTypeBase + 0x00;
constexpr uint32_t kItemTargetPath = kOlEventItemTypeBase + 0x03;
constexpr uint32_t kItemPeerAddress = kOlEventItemTypeBase + 0x3D;
// The qualifier of the address item that names the peer.
constexpr uint32_t kPeerAddressQualifier = 7;

}  // namespace

void CEventDecoy::ApplyRecord(const OlEventRecordReader& record) {
  const OlEventRecordHeader& header = record.Header();
  SetOperationType(kOperationTypeDecoyDetection);
  SetOperationId(header.operationId);
  SetProcessKey(header.processId);
  SetThreadKey(header.threadId);
  // Items of any type not handled here are passed over. A repeated item overwrites the earlier
  // one.
  record.ForEachItem([this](const OlEventRecordItem& item) {
    switch (item.type) {
      case kItemImagePath:
        SetPath(ReadItemText(item.data));
        break;
      case kItemTargetPath:
        SetTargetPath(ReadItemText(item.data));
        break;
      case kItemPeerAddress:
        // Only the address item with the peer qualifier and non-empty data sets the remote
        // address. Other address items are skipped.
        if (item.qualifier == kPeerAddressQualifier && !item.data.empty()) {
          SetRemoteAddress(IpAddressToText(item.data.data(), static_cast<uint32_t>(item.data.size())));
        }
        break;
      default:
        break;
    }
  });
}

void CEventDecoy::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetEventId(notification->GetEventId());

  OlEventInterface value = AcquireOlEventInterface(notification);
  if (value.value != nullptr) {
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(value.value->data), value.value->size);
    if (auto record = OlEventRecordReader::Open(bytes)) {
      ApplyRecord(*record);
    }
    // Freed only after ApplyRecord has finished, since `bytes` views this value's data.
    notification->FreeValue(value.value.get());
  }

  // These reads run whether or not a record was found.
  ReadFixedExact(notification, u"DetectionID", m_detectionId);
  ReadFixedExact(notification, u"ProductAction", m_productAction);
  ReadFixedExact(notification, u"Result", m_result);
  // The text is seeded with the event's current value and the read status is ignored, so whatever
  // the read leaves in it is written back.
  std::u16string text = GetRemoteUser();
  ReadNotificationText(notification, u"RemoteUser", text);
  SetRemoteUser(text);
  text = GetRemoteHostName();
  ReadNotificationText(notification, u"InterceptionHostname", text);
  SetRemoteHostName(text);
}

std::unique_ptr<CEventBase> CreateEventDecoy(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventDecoy>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
