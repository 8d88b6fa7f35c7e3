/*
 * Finds the 64-bit process id a host notification names by looking its code up in a table that
 * says where the id is read from. The id may come from a 4-byte or 8-byte named value, from a
 * choice made by the "InterceptionEvent" value, or from the "OLEvent" behaviour record. Injector
 * detection codes first read "InterceptionPID" as a fallback result. That fallback is returned for
 * codes not in the table and for interception events not listed. Any failed read gives 0.
 */
#include "ioa/controller/notification_process_id.h"

#include <initializer_list>
#include <optional>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "ioa/controller/notification_operation.h"
#include "ioa/controller/ol_event_value.h"

namespace Vexo::IoaController {

namespace {

// Number of the item in a process-creation record whose data holds the created process's id.
constexpr uint32_t kItemTargetProcessId = 0x04;

// How the process id of a code is found.
enum class ProcessIdSource {
  // clang-format off
  InterceptionPid,         // "InterceptionPID", 4 bytes
  ByInterceptionEvent,     // decided by "InterceptionEvent"
  ProcessPid,              // "ProcessPID", 4 bytes
  ClientParentProcessId,   // "ClientParentProcessId", 4 bytes
  Pid64,                   // "PID", 8 bytes
  ProcessId64,             // "ProcessId", 8 bytes
  BehaviourRecord,         // the "OLEvent" record
  // clang-format on
};

// One table entry; the scan returns at the first row whose code matches, so only that row's source
// is used.
struct CodeSourceRow {
  uint32_t code;
  ProcessIdSource source;
};

// clang-format off
constexpr CodeSourceRow kCodeSources[] = {
    {0x01018001, ProcessIdSource::InterceptionPid},
    {0x00200032, ProcessIdSource::InterceptionPid},
    {0x00200040, ProcessIdSource::InterceptionPid},
    {0x00200060, ProcessIdSource::InterceptionPid},
    {0x00200061, ProcessIdSource::InterceptionPid},
    {0x00200062, ProcessIdSource::InterceptionPid},
    {0x00200001, ProcessIdSource::ByInterceptionEvent},
    {0x00200002, ProcessIdSource::ByInterceptionEvent},
    {0x00200019, ProcessIdSource::ByInterceptionEvent},
    {0x00200018, ProcessIdSource::ProcessPid},
    {0x0020002C, ProcessIdSource::ClientParentProcessId},
    {0x00200051, ProcessIdSource::ClientParentProcessId},
    {0x00200056, ProcessIdSource::ClientParentProcessId},
    {0x0020001E, ProcessIdSource::Pid64},
    {0x0020001F, ProcessIdSource::Pid64},
    {0x00200076, ProcessIdSource::Pid64},
    {0x00200053, ProcessIdSource::ProcessId64},
    {0x00200014, ProcessIdSource::BehaviourRecord},
    {0x00200015, ProcessIdSource::BehaviourRecord},
    {0x00200054, ProcessIdSource::BehaviourRecord},
    {0x04033001, ProcessIdSource::BehaviourRecord},
};
// clang-format on

// A fixed-size value that counts only when read with exactly its width.
std::optional<uint32_t> Read32(HostNotification* notification, const char16_t* name) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  // A failed status or an answer of any width other than 4 bytes gives none, so a value the host
  // holds in 8 bytes does not count here.
  if (Failed(notification->GetFixedValue(name, &value, &size)) || size != sizeof(value)) return std::nullopt;
  return value;
}

std::optional<uint64_t> Read64(HostNotification* notification, const char16_t* name) {
  uint64_t value = 0;
  uint32_t size = sizeof(value);
  if (Failed(notification->GetFixedValue(name, &value, &size)) || size != sizeof(value)) return std::nullopt;
  return value;
}

// Widened to 64 bits; a missing or wrong-width value reads 0.
uint64_t Read32Or0(HostNotification* notification, const char16_t* name) {
  return Read32(notification, name).value_or(0);
}

// The first of the 4-byte values that reads; 0 when none does.
uint64_t FirstReadable(HostNotification* notification, std::initializer_list<const char16_t*> names) {
  // The names are tried in the given order, and a value that reads as 0 still wins.
  for (const char16_t* name : names) {
    if (std::optional<uint32_t> value = Read32(notification, name)) return *value;
  }
  return 0;
}

// The header's process id of the record; for a process creation the
// created process (item 0x04).
uint64_t BehaviourRecordProcessId(HostNotification* notification, bool createdProcess) {
  // Reading the value also records its header in the thread's OlEventHeaderMemo when this is the
  // notification being processed. The record's bytes stay valid only until this object goes out of
  // scope at return.
  const OlEventValue value(notification);
  const std::optional<Controller::OlEventRecordReader>& record = value.Record();
  if (!record) return 0;
  // Unless a created process is asked for and the record is a process creation, the header's own
  // process id is the answer.
  if (!createdProcess || record->Header().operationId != kOperationIdProcessCreate) return record->Header().processId;
  uint64_t target = 0;
  bool found = false;
  // Only the first item numbered 0x04 counts; without one the result stays 0.
  record->ForEachItem([&](const Controller::OlEventRecordItem& item) {
    if (found || item.Number() != kItemTargetProcessId) return;
    found = true;
    target = Controller::ReadPaddedU64(item.data);
  });
  return target;
}

uint64_t ByInterceptionEvent(HostNotification* notification, uint64_t firstResult) {
  // A missing "InterceptionEvent" gives 0 even when the fallback is nonzero. An event not listed
  // below gives the fallback.
  const std::optional<uint32_t> event = Read32(notification, u"InterceptionEvent");
  if (!event) return 0;
  switch (*event) {
    case 11001:
      return Read32Or0(notification, u"ProcessPID");
    case 11003:
    case 11004:
      // The record header's process id, not the created process, even for a process creation.
      return BehaviourRecordProcessId(notification, false);
    case 11005:
      // Example: "ParentProcessPID" missing and "InterceptionPID" = 1234 gives 1234.
      return FirstReadable(notification, {u"ParentProcessPID", u"InterceptionPID", u"ProcessPID"});
    case 10001:
    case 10011:
      return FirstReadable(notification, {u"InterceptionPID", u"ProcessPID"});
    default:
      return firstResult;
  }
}

}  // namespace

uint64_t GetNotificationProcessId(HostNotification* notification) {
  // No code can be read from a null notification.
  if (notification == nullptr) return 0;
  const uint32_t code = notification->GetCode();
  // Worked out before the scan: an unlisted interception event may return it.
  const uint64_t firstResult = IsInjectorDetectionCode(code) ? Read32Or0(notification, u"InterceptionPID") : 0;
  for (const CodeSourceRow& row : kCodeSources) {
    if (row.code != code) continue;
    switch (row.source) {
      case ProcessIdSource::InterceptionPid:
        return Read32Or0(notification, u"InterceptionPID");
      case ProcessIdSource::ByInterceptionEvent:
        return ByInterceptionEvent(notification, firstResult);
      case ProcessIdSource::ProcessPid:
        return Read32Or0(notification, u"ProcessPID");
      case ProcessIdSource::ClientParentProcessId:
        return Read32Or0(notification, u"ClientParentProcessId");
      case ProcessIdSource::Pid64:
        // An 8-byte read: a value the host answers in 4 bytes is not taken.
        return Read64(notification, u"PID").value_or(0);
      case ProcessIdSource::ProcessId64:
        return Read64(notification, u"ProcessId").value_or(0);
      case ProcessIdSource::BehaviourRecord:
        return BehaviourRecordProcessId(notification, true);
    }
  }
  // For codes absent from the table: the injector's "InterceptionPID", or 0.
  return firstResult;
}

}  // namespace Vexo::IoaController
