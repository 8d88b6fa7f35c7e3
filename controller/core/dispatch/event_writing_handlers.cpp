/*
 * Handles notification families that bypass the generic analysis. Most of these handlers build an
 * operation whose tracking follows the kind mapping, hold it in EventWritingHeldOperation so the
 * reference is released on every return, and call Init. After Init a handler either writes a line
 * at once or runs the shared completion: commit as not logged, hand to a queue, or act on the
 * calling thread. The hash and system-event handlers also read raw or fixed-size values from the
 * notification. The two decoration functions write a MITRE or default decoration line for the
 * notification's event without running the completion.
 */
#include "controller/core/dispatch/event_writing_handlers.h"

#include <algorithm>
#include <array>

#include "controller/core/dispatch/controller_object.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/core/queues/work_queue.h"
#include "controller/events/event_base.h"
#include "controller/log/data_control_lines.h"
#include "controller/log/event_log_map.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/operation_log.h"
#include "controller/operations/account_identity.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_mitre.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/report_act_support.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_result.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// Failure status. It is negative when returned as int32_t.
constexpr uint32_t kEventWritingFailed = 0x80000000;
// Reported when the host answers a fixed-size read with another size. It is also negative as
// int32_t, so callers check it next to the sign test.
constexpr uint32_t kEventWritingWrongSize = 0x80000101;
// Record type of a plain event line. DecorateEventWithMitre also uses it on generations other than
// R16.
constexpr uint32_t kEventWritingRecordTypeEventLine = 0x666;
constexpr uint32_t kEventWritingRecordTypeMitreLine = 0x66C;
// The system-event type for which the boot mode is also read.
constexpr uint32_t kEventWritingSystemEventBoot = 2;
// Boot mode written for every other system-event type.
constexpr uint32_t kEventWritingNoBootMode = 0xFFFFFFFF;
// Classification passed with a decoy's detection id.
constexpr uint32_t kEventWritingClassificationDecoy = 22;

constexpr uint32_t kEventWritingTraceHandlerEntry = 150;
constexpr uint32_t kEventWritingTraceHandlerExit = 151;
constexpr uint32_t kEventWritingTraceWriterNotBuilt = 152;
constexpr uint32_t kEventWritingTraceDecorationLine = 153;

// An operation a handler made, released when the handler leaves.
class EventWritingHeldOperation {
 public:
  explicit EventWritingHeldOperation(COperationInfoBase* operation) : m_operation(operation) {}
  ~EventWritingHeldOperation() { m_operation->Release(); }
  EventWritingHeldOperation(const EventWritingHeldOperation&) = delete;
  EventWritingHeldOperation& operator=(const EventWritingHeldOperation&) = delete;
  COperationInfoBase* operator->() const { return m_operation; }
  COperationInfoBase& operator*() const { return *m_operation; }
  COperationInfoBase* get() const { return m_operation; }

 private:
  COperationInfoBase* m_operation;
};

COperationInfoBase* EventWritingBuildTracked(HostNotification* notification) {
  // A null notification gets event id 0. The tracked flag comes from the kind mapping, which reads
  // "OLEvent" itself when needed.
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  return new COperationInfoBase(eventId, IsImportantEventKind(notification), true);
}

// The first two steps of the completion: an operation without an act of the
// kinds that are never logged is committed as not logged; otherwise a queue
// takes it unless the queues have stopped. True when nothing is left to do
// on the calling thread.
bool EventWritingCompletedWithoutActing(COrlendaController& controller, COperationInfoBase& operation) {
  // Same first steps as CompletionTail. When the queues have stopped or no queue takes the
  // operation, this returns false and the caller acts on its own thread.
  const uint32_t kind = operation.GetKind();
  if (!operation.HasAct() && (kind == kOperationTypeNoPeCreated || kind == kOperationTypeNoPeRenamed ||
                              kind == kOperationTypeOnCreateProcess)) {
    operation.GetEventLogScope().Commit(false);
    return true;
  }
  return !controller.QueuesStopped() && RouteOperationToQueue(controller, &operation);
}

// The data-control message line of a mail operation (record type 0x669).
void WriteMailDataControlLine(COperationInfoBase& operation) {
  // Without a log object no message line is written, and the caller is not told.
  if (COrlendaLog* log = TheLogObject(); log != nullptr) WriteDataControlMessageLine(*log, operation);
}

// A value of the notification of at least `size` bytes, copied; false when
// it cannot be read or is shorter (a shorter value is ignored).
template <size_t N>
bool EventWritingReadHashValue(HostNotification* notification, const char16_t* name, std::array<uint8_t, N>& out) {
  HostValueField value{kHostValueUnset, 0, nullptr};
  // Only a negative status counts as a failed read. A non-negative answer is still freed below.
  if (static_cast<int32_t>(notification->GetValue(name, &value)) < 0) return false;
  const bool whole = value.data != nullptr && value.size >= N;
  // Only the first N bytes are copied. For example, a 20-byte "Md5" value fills the 16-byte array,
  // and a 12-byte value is rejected.
  if (whole) std::copy_n(static_cast<const uint8_t*>(value.data), N, out.begin());
  notification->FreeValue(&value);
  return whole;
}

// A fixed-size value: its status, or 0x80000101 when the host gave
// another size.
template <typename T>
uint32_t EventWritingReadFixed(HostNotification* notification, const char16_t* name, T& out) {
  uint32_t size = sizeof(T);
  // The host may write fewer or more bytes than asked for into size. `out` is passed by reference
  // and may be written even when this returns an error.
  const uint32_t status = notification->GetFixedValue(name, &out, &size);
  // A negative status passes through unchanged. A non-negative status with the wrong size becomes
  // 0x80000101, so the caller cannot confuse it with success.
  if (static_cast<int32_t>(status) < 0) return status;
  return size == sizeof(T) ? status : kEventWritingWrongSize;
}

}  // namespace

// No completion or queue is used. The line is written only when Init succeeded and a log object
// exists, but Init's status is returned either way.
int32_t OnPlainEventNotification(COrlendaController& /*controller*/, HostNotification* notification, uint32_t code) {
  EventWritingHeldOperation operation(EventWritingBuildTracked(notification));
  const uint32_t status = operation->Init(notification, code);
  if (OperationSucceeded(status) && TheLogObject() != nullptr) {
    OperationToLineKind(kEventWritingRecordTypeEventLine, *operation);
  }
  // The identity reload depends only on an event having been built and on its kind, not on Init's
  // status.
  if (operation->GetEvent() != nullptr && operation->GetKind() == kOperationTypeWmiUserCreations) {
    LoadStoredIdentities();
  }
  return static_cast<int32_t>(status);
}

int32_t OnMailNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  CoreTrace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kEventWritingTraceHandlerEntry,
                      "OnMailNotification {}", Os::Hex(code));
  // The class of a mail notification is chosen by the dispatch.
  EventWritingHeldOperation operation(BuildOperation(notification, code));
  const uint32_t status = operation->Init(notification, code);
  if (OperationSucceeded(status) && !EventWritingCompletedWithoutActing(controller, *operation)) {
    operation->Act();
    // Only an operation acted on here gets the message line. A queued one gets nothing from this
    // handler.
    WriteMailDataControlLine(*operation);
  }
  CoreTrace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kEventWritingTraceHandlerExit,
                      "OnMailNotification {} -> {}", Os::Hex(code), Os::Hex(status));
  return static_cast<int32_t>(status);
}

int32_t OnNotification100030(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  EventWritingHeldOperation operation(EventWritingBuildTracked(notification));
  const uint32_t status = operation->Init(notification, code);
  // Act's status is dropped. The handler returns Init's status, and no line is written here.
  if (OperationSucceeded(status) && !EventWritingCompletedWithoutActing(controller, *operation)) operation->Act();
  return static_cast<int32_t>(status);
}

int32_t OnHashNotification(COrlendaController& /*controller*/, HostNotification* notification, uint32_t code) {
  EventWritingHeldOperation operation(EventWritingBuildTracked(notification));
  const uint32_t status = operation->Init(notification, code);
  if (!OperationSucceeded(status)) return static_cast<int32_t>(status);
  // Acts unconditionally, with no queue step, so that the hashes below can be stored on the acted
  // operation before it is logged.
  operation->Act();
  std::array<uint8_t, 16> md5{};
  if (EventWritingReadHashValue(notification, u"Md5", md5)) operation->StoreFileMd5(md5.data());
  std::array<uint8_t, 32> sha256{};
  // The SHA-256 is stored only when the operation has an object record to attach it to.
  if (EventWritingReadHashValue(notification, u"SHA256", sha256) && operation->GetObjectRecord() != nullptr) {
    TheOperationServices().SetFileRecordAuxHash(operation->GetObjectRecord(), sha256.data());
  }
  // Once Init succeeded, the result depends only on whether the log took the operation: 0 or
  // 0x80000000.
  return HandOperationToLog(operation.get()) != 0 ? 0 : static_cast<int32_t>(kEventWritingFailed);
}

// Reads type, boot mode (type 2 only) and timestamp in that order. The first failed or wrongly
// sized read returns its status, and no line is written.
int32_t OnSystemEvent(COrlendaController& /*controller*/, HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) return static_cast<int32_t>(kEventWritingFailed);
  const uint64_t id = notification->GetEventId();
  uint32_t type = 0;
  uint32_t status = EventWritingReadFixed(notification, u"SystemEventType", type);
  if (static_cast<int32_t>(status) < 0 || status == kEventWritingWrongSize) return static_cast<int32_t>(status);
  uint32_t bootMode = kEventWritingNoBootMode;
  if (type == kEventWritingSystemEventBoot) {
    status = EventWritingReadFixed(notification, u"BootMode", bootMode);
    if (static_cast<int32_t>(status) < 0 || status == kEventWritingWrongSize) return static_cast<int32_t>(status);
  }
  uint64_t timestamp = 0;
  status = EventWritingReadFixed(notification, u"Timestamp", timestamp);
  if (static_cast<int32_t>(status) < 0 || status == kEventWritingWrongSize) return static_cast<int32_t>(status);
  if (COrlendaLog* log = TheLogObject()) {
    // A non-boot event is written with boot mode 0xFFFFFFFF. The function returns the timestamp
    // read's status, so a line is written for any non-negative answer.
    log->WriteAgentMessageLine(u"Running", timestamp, static_cast<int32_t>(type), bootMode, id);
  }
  return static_cast<int32_t>(status);
}

int32_t OnNotification4033001(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  EventWritingHeldOperation operation(EventWritingBuildTracked(notification));
  uint32_t status = operation->Init(notification, code);
  // The detection and log action are set whenever an event exists, even if Init failed, before the
  // completion is decided.
  if (CEventBase* event = operation->GetEvent()) {
    operation->SetDetection(event->GetDetectionId(), kEventWritingClassificationDecoy);
    const uint32_t action = operation->GetNetAction();
    // Net action 6 gives log action 13, 3 gives 0, and any other gives 1.
    operation->SetLogAction(action == 6 ? 13 : action == 3 ? 0 : 1);
    TakeRecordLogState(*operation);
  }
  if (OperationSucceeded(status) && !EventWritingCompletedWithoutActing(controller, *operation)) {
    // Act's status replaces Init's. A queued operation keeps Init's status and is logged by its
    // queue.
    status = operation->Act();
    // Logged only after a successful Act with a zero decision word.
    if (OperationSucceeded(status) && operation->GetDecisionWord() == 0) HandOperationToLog(operation.get());
  }
  return static_cast<int32_t>(status);
}

int32_t DecorateEventWithMitre(HostNotification* notification, const std::u16string& /*first*/,
                               const std::u16string& decoration, uint32_t mode) {
  if (notification == nullptr) return static_cast<int32_t>(kEventWritingFailed);
  const uint64_t id = notification->GetEventId();
  const uint32_t code = notification->GetCode();
  CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelInformation, kEventWritingTraceDecorationLine,
                      "DecorateEventWithMitre of event {} (mode {})", id, mode);
  // Not tracked in the event log. The decoration is set before Init, so Init runs on an operation
  // that already carries it.
  EventWritingHeldOperation operation(new COperationInfoMitre(id, true, false));
  // The decoration gets a leading ';', and the mode is shifted by 2 and truncated to a byte. For
  // example, mode 1 is stored as 3.
  static_cast<COperationInfoMitre&>(*operation).SetDecoration(u";" + decoration, static_cast<uint8_t>(mode + 2));
  const uint32_t status = operation->Init(notification, code);
  if (!OperationSucceeded(status)) return static_cast<int32_t>(status);
  // The record type depends on the chosen controller generation: R16 gets 0x66C, all others get
  // 0x666.
  const uint32_t recordType = ChosenGeneration() == ControllerGeneration::R16 ? kEventWritingRecordTypeMitreLine
                                                                              : kEventWritingRecordTypeEventLine;
  return OperationToLineKind(recordType, *operation) ? 0 : static_cast<int32_t>(kEventWritingFailed);
}

// No operation is built. The line is written from the event id alone, with the mode truncated to a
// byte.
int32_t DecorateEventDefault(HostNotification* notification, const std::u16string& decoration, uint32_t mode) {
  if (notification == nullptr) return static_cast<int32_t>(kEventWritingFailed);
  CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelInformation, kEventWritingTraceDecorationLine,
                      "DecorateEventDefault of event {} (mode {})", notification->GetEventId(), mode);
  if (TheLogObject() == nullptr) return static_cast<int32_t>(kEventWritingFailed);
  return WriteDecorationLine(notification->GetEventId(), decoration, static_cast<uint8_t>(mode))
             ? 0
             : static_cast<int32_t>(kEventWritingFailed);
}

}  // namespace Vexo::Controller
