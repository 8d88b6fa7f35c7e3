/*
 * Builds the self-protection event. The constructor fixes the operation id and a zero process key.
 * FillFromNotification sets the operation type, maps "SelfProtectNotificationId" to an action
 * code, and copies each process, thread, path and target value that is present.
 * CreateEventAttackProduct makes one event and fills it in that order.
 */
#include "controller/events/event_attack_product.h"

#include "controller/events/notification_reads.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

// Pairs a self-protection id with the action code reported for it.
struct ActionRow {
  uint32_t selfProtectionId;
  uint32_t actionCode;
};
constexpr ActionRow kActions[] = {
    {0x00030001, 22}, {0x00030002, 13}, {0x00030003, 25}, {0x00030004, 23}, {0x00030005, 24}, {0x00030006, 21},
};
// Action code used when the self-protection id matches no row of kActions.
constexpr uint32_t kOtherAction = 26;

}  // namespace

EventAttackProduct::EventAttackProduct() {
  SetOperationId(kOperationIdProtectorNotificationSelfProtection);
  SetProcessKey(0);
}

void EventAttackProduct::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetOperationType(kOperationTypeAttackProduct);
  SetEventId(notification->GetEventId());
  ReadFixedExact(notification, u"SelfProtectNotificationId", m_selfProtectionId);
  // The loop scans every row without a break. The ids are distinct, so at most one row matches:
  // 0x00030003 gives 25, and 0x00030009 keeps 26.
  uint32_t action = kOtherAction;
  for (const ActionRow& row : kActions) {
    if (row.selfProtectionId == m_selfProtectionId) action = row.actionCode;
  }
  SetActionCode(action);

  // One scratch value serves every fixed read, and each setter runs only when its own read
  // succeeded.
  uint64_t value = 0;
  if (ReadFixedExact(notification, u"ProcessPID", value)) SetProcessKey(value);
  if (ReadFixedExact(notification, u"ThreadID", value)) SetThreadKey(value);
  const std::u16string path = ReadNonEmptyText(notification, u"Path");
  if (!path.empty()) SetPath(path);
  const std::u16string targetPath = ReadNonEmptyText(notification, u"TargetPath");
  if (!targetPath.empty()) SetTargetPath(targetPath);
  // The base keeps a target process only when the operation type is in its target-process list.
  if (ReadFixedExact(notification, u"TargetPID", value)) SetTargetProcessKey(value);
  // The base keeps a target thread only for thread operations.
  if (ReadFixedExact(notification, u"TargetTID", value)) SetTargetThreadKey(value);
}

std::unique_ptr<CEventBase> CreateEventAttackProduct(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<EventAttackProduct>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
