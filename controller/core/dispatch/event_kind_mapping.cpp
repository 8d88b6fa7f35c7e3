/*
 * Works out which operation kind a notification will become without building its event, and
 * whether that kind's event-log state is tracked. The notification table's row for the code says
 * where the kind comes from: a fixed kind, a lookup of the "InterceptionEvent" or "EventId" value,
 * the type in the "OLEvent" record, or the detection id. A code whose row gives no source is
 * looked up in the behaviour-code table, which is built at compile time. ReadOlEventHead fetches
 * and frees the record in one step. Callers that already hold a head pass it to the three-argument
 * forms so the value is not fetched twice.
 */
#include "controller/core/dispatch/event_kind_mapping.h"

#include <array>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "controller/events/notification_table.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// Pairs a value read from the notification with the operation kind it maps to.
struct ValueKind {
  uint32_t value;
  uint32_t kind;
};

// "InterceptionEvent" of the antivirus interceptions.
constexpr ValueKind kInterceptionKinds[] = {
    {10001, 64}, {10011, 1}, {11001, 0}, {11002, 38}, {11003, 61}, {11004, 61}, {11005, 3}, {41007, 206},
};

// "EventId" of the WMI events.
constexpr ValueKind kWmiEventKinds[] = {{4, 57}, {9, 55}, {10, 56}};

// Detection ids that mark a heuristic hook. A Detection-sourced code carrying one of these maps to
// kind 43. HeuristicHookDetectionIds also exposes this table.
constexpr uint32_t kHeuristicHooks[] = {
    19190583, 19190584, 19190585, 19553301, 19553302, 19553303, 19553399, 19554401, 19555501, 19555502, 20443572,
    21131265, 26168450, 26168451, 26168453, 26168503, 26195145, 26273916, 26273924, 27207922, 27416033, 30867865,
    30869239, 31145487, 31290803, 32097374, 32406025, 32531878, 35147422, 35220085, 43262795, 43385976, 43391814,
};
// Further ids that also map to kind 43. These three are also the detection values of behaviour
// rows 0x11020002..0x11020004.
constexpr uint32_t kFurtherHookIds[] = {26273918, 26273919, 26497409};
constexpr uint32_t kDetectionWsaStartup = 999999991;
constexpr uint32_t kDetectionClipboardPaste = 19557701;

// The detection ids of the exploit-hook codes 0x11010001 .. 0x11010023, in
// code order (the older ids of the same detections).
constexpr uint32_t kExploitHookDetections[] = {
    0x0190E884, 0x019F28F2, 0x018F4C82, 0x018F4C83, 0x0190E87C, 0x01A255E1, 0x01D70199, 0x01D706F7, 0x01EE7A09,
    0x01F065A6, 0x3B9AC9F7, 0x0124D337, 0x0124D338, 0x0124D339, 0x012A5C15, 0x012A5C16, 0x012A5C17, 0x0137F1B4,
    0x018F4CB7, 0x012A6061, 0x012A64AD, 0x012A64AE, 0x012A5C77, 0x01427001, 0x018F4C85, 0x018FB4C9, 0x00E01B3E,
    0x01DB3E0F, 0x01DD75B3, 0x01E9C45E, 0x02184E9E, 0x02196A75, 0x0294234B, 0x02960478, 0x02961B46,
};
// One detection id for each of the 0x23 codes 0x11010001..0x11010023, so index n-1 in
// MakeBehaviourCodeRows never runs past the end.
static_assert(std::size(kExploitHookDetections) == 0x23);
// Entry 0x0A belongs to code 0x1101000B. That row gets kind 31, which matches the Detection path
// returning 31 for the same id.
static_assert(kExploitHookDetections[0x0B - 1] == kDetectionWsaStartup);

// The behaviour-code table: the exploit hooks with their detection ids, the
// clipboard rows and the MITRE exploit rows (detection value = row number).
constexpr std::array<BehaviourCodeRow, 105> MakeBehaviourCodeRows() {
  // 0x23 exploit rows + 4 clipboard rows + 0x42 MITRE rows = 35 + 4 + 66 = 105. The array size
  // must stay equal to this sum, or `at` runs off the end during constant evaluation and the build
  // fails.
  std::array<BehaviourCodeRow, 105> rows{};
  size_t at = 0;
  for (uint32_t n = 1; n <= 0x23; ++n) {
    const uint32_t code = 0x11010000 + n;
    // Code 0x11010000+n takes id n-1. For example, n=1 gives {43, 0x11010001, 0x0190E884}, and
    // only 0x1101000B gets kind 31.
    rows[at++] = {code == 0x1101000B ? 31u : 43u, code, kExploitHookDetections[n - 1]};
  }
  rows[at++] = {45, 0x11020001, kDetectionClipboardPaste};
  rows[at++] = {43, 0x11020002, 26497409};
  rows[at++] = {43, 0x11020003, 26273918};
  rows[at++] = {43, 0x11020004, 26273919};
  for (uint32_t n = 1; n <= 0x42; ++n) {
    const uint32_t code = 0x11030000 + n;
    // The detection value is the row number itself. For example, n=5 gives {204, 0x11030005, 5},
    // and only 0x1103003A gets kind 211.
    rows[at++] = {code == 0x1103003A ? 211u : 204u, code, n};
  }
  return rows;
}
// Evaluated at compile time. The spans handed out by BehaviourCodeRows stay valid for the life of
// the program.
constexpr std::array<BehaviourCodeRow, 105> kBehaviourCodeRows = MakeBehaviourCodeRows();

// Ranges of the tracked kinds.
struct KindRange {
  uint32_t first;
  uint32_t last;
};
// Inclusive bounds. For example, kind 40 is not tracked, while 41 and 53 through 69 are.
constexpr KindRange kImportantKinds[] = {
    {0, 12},  {15, 19}, {24, 26}, {31, 31}, {33, 33}, {36, 37}, {39, 39},   {41, 41},
    {43, 43}, {53, 69}, {72, 74}, {77, 79}, {82, 82}, {84, 88}, {200, 211},
};

// Returns the kind of the first row whose value matches. An unknown value gives kOperationLast,
// the same result as an unmapped code.
template <size_t N>
uint32_t Lookup(const ValueKind (&rows)[N], uint32_t value) {
  for (const ValueKind& row : rows) {
    if (row.value == value) return row.kind;
  }
  return kOperationLast;
}

// A fixed-size value; false when it is missing or of another size.
template <typename T>
bool ReadExact(HostNotification* notification, const char16_t* name, T* value) {
  // The size is passed in as the buffer's capacity and written back by the host. The read counts
  // only when the status is 0 and the returned size still equals sizeof(T).
  uint32_t size = sizeof(T);
  return notification->GetFixedValue(name, value, &size) == 0 && size == sizeof(T);
}

// The operation type (the low half of the first word) and process id of the
// "OLEvent" head; false without the first 16 bytes of the record.
bool RecordTypeAndProcess(const OlEventHead& head, uint32_t* type, uint64_t* processId) {
  // 16 bytes cover both the operation type and the process id. A head that was never read, or is
  // shorter, yields no kind.
  if (!head.read || head.size < 16) return false;
  *type = head.header.operationType & 0xFFFF;
  *processId = head.header.processId;
  return true;
}

// The codes whose kind comes from their "OLEvent" record.
bool KindFromRecord(uint32_t code) {
  // True only for codes whose table row names the record as the kind's source. The two-argument
  // mapping uses this to avoid reading "OLEvent" needlessly.
  const NotificationRow* row = FindNotificationRow(code);
  return row != nullptr && row->kind.source == KindSource::Record;
}

bool Contains(std::span<const uint32_t> values, uint32_t value) {
  for (uint32_t v : values) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace

std::span<const BehaviourCodeRow> BehaviourCodeRows() { return kBehaviourCodeRows; }
std::span<const uint32_t> HeuristicHookDetectionIds() { return kHeuristicHooks; }

// Only a value with data counts as read. The header is parsed into the head by value, so the head
// stays usable after the caller frees the value.
OlEventHead OlEventHeadOf(const HostValueField& value) {
  OlEventHead head;
  if (value.data != nullptr) {
    head.read = true;
    head.size = value.size;
    head.header = ReadOlEventRecordHeader({static_cast<const uint8_t*>(value.data), value.size});
  }
  return head;
}

OlEventHead ReadOlEventHead(HostNotification* notification) {
  if (notification == nullptr) return {};
  HostValueField value{kHostValueUnset, 0, nullptr};
  // A failed GetValue leaves an empty head, which the Record case turns into kOperationLast.
  if (notification->GetValue(u"OLEvent", &value) != 0) return {};
  const OlEventHead head = OlEventHeadOf(value);
  // The value is given back only when the host handed something out. The parsed head is kept.
  if (value.data != nullptr || value.size != 0) notification->FreeValue(&value);
  return head;
}

uint32_t MapNotificationToEventKind(HostNotification* notification, uint32_t code) {
  // The record is read only for the codes whose kind it gives.
  return MapNotificationToEventKind(notification, code,
                                    KindFromRecord(code) ? ReadOlEventHead(notification) : OlEventHead{});
}

// A null notification maps to kOperationLast before the table is consulted.
uint32_t MapNotificationToEventKind(HostNotification* notification, uint32_t code, const OlEventHead& head) {
  if (notification == nullptr) return kOperationLast;
  // The notification table tells how the code's kind is found; a code it
  // gives none goes to the behaviour-code table.
  const NotificationRow* row = FindNotificationRow(code);
  // A code with no table row is treated like a row with no source, so it falls through to the
  // behaviour-code table.
  switch (row != nullptr ? row->kind.source : KindSource::None) {
    case KindSource::Fixed:
      return row->kind.kind;
    case KindSource::InterceptionEvent: {
      uint32_t event = 0;
      return ReadExact(notification, u"InterceptionEvent", &event) ? Lookup(kInterceptionKinds, event) : kOperationLast;
    }
    case KindSource::WmiEventId: {
      uint32_t event = 0;
      return ReadExact(notification, u"EventId", &event) ? Lookup(kWmiEventKinds, event) : kOperationLast;
    }
    case KindSource::Record: {
      uint32_t type = 0;
      uint64_t processId = 0;
      if (!RecordTypeAndProcess(head, &type, &processId)) return kOperationLast;
      // An image load whose record names process id 4 is reported as a driver load. Every other
      // record type is returned as read, low 16 bits only.
      return type == kOperationTypeMitreLoadImage && processId == 4 ? kOperationTypeMitreLoadDriver : type;
    }
    case KindSource::Detection: {
      uint32_t detection = 0;
      uint8_t heuristicHooks = 0;
      // A missing or wrongly sized value counts as 0. The id checks below then simply fail to
      // match.
      if (!ReadExact(notification, u"DetectionID", &detection)) detection = 0;
      if (!ReadExact(notification, u"IsHeuHooks", &heuristicHooks)) heuristicHooks = 0;
      // The checks run in order, so the two specific ids win before the hook tests. A nonzero
      // "IsHeuHooks" gives 43 whatever the id is.
      if (detection == kDetectionWsaStartup) return 31;
      if (detection == kDetectionClipboardPaste) return 45;
      if (Contains(kHeuristicHooks, detection) || heuristicHooks != 0 || Contains(kFurtherHookIds, detection)) {
        return 43;
      }
      return kOperationLast;
    }
    case KindSource::None:
      break;
  }
  // Linear scan of the 105 rows. For example, code 0x1103003A gives 211, and a code found nowhere
  // gives kOperationLast.
  for (const BehaviourCodeRow& row : kBehaviourCodeRows) {
    if (row.code == code) return row.kind;
  }
  return kOperationLast;
}

// True when the kind falls in any inclusive range of kImportantKinds.
bool IsImportantKind(uint32_t kind) {
  for (const KindRange& range : kImportantKinds) {
    if (kind >= range.first && kind <= range.last) return true;
  }
  return false;
}

bool IsImportantEventKind(HostNotification* notification) {
  // A null notification is given code 0, and the mapping returns kOperationLast for it.
  const uint32_t code = notification != nullptr ? notification->GetCode() : 0;
  return IsImportantKind(MapNotificationToEventKind(notification, code));
}

bool IsImportantEventKind(HostNotification* notification, const OlEventHead& head) {
  const uint32_t code = notification != nullptr ? notification->GetCode() : 0;
  return IsImportantKind(MapNotificationToEventKind(notification, code, head));
}

}  // namespace Vexo::Controller
