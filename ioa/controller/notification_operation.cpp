/*
 * Maps a host notification to an operation type and decides whether that type is one whose events
 * take the host's event time. Injector detection codes are looked up in ascending runs of codes.
 * Every other code goes through a table of rows; each row gives either a fixed type or a rule that
 * reads the notification. Those rules read a 4-byte value mapped by a small table, the behaviour
 * record's header, or the detection id fields. The tables are checked and reordered at compile
 * time, and the host's own code block is indexed by low byte, so most lookups need no search.
 * kOperationLast is the answer whenever no type can be decided.
 */
#include "ioa/controller/notification_operation.h"

#include <algorithm>
#include <array>
#include <span>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/ol_event_value.h"

namespace Vexo::IoaController {

namespace {

// A load-image header with this process id is typed as a driver load.
constexpr uint64_t kSystemProcessId = 4;

// How a code's operation type is decided.
enum class OperationRule {
  // clang-format off
  Fixed,              // the row's type
  InterceptionEvent,  // by the 4-byte value "InterceptionEvent"
  BehaviourRecord,    // by the header of the "OLEvent" record
  WmiEventId,         // by the 4-byte value "EventId"
  DetectionId,        // by "DetectionID" and "IsHeuHooks"
  // clang-format on
};

// In kCodeRows, code is a notification code; in the nested tables, it is the value of the field
// that was read. type counts only in Fixed rows.
struct CodeRow {
  uint32_t code;
  OperationRule rule;
  uint32_t type;
};

// clang-format off
constexpr CodeRow kCodeRows[] = {
    {0x100024,  OperationRule::Fixed,             40},
    {0x100030,  OperationRule::Fixed,             83},
    {0x200001,  OperationRule::InterceptionEvent, 0},
    {0x200002,  OperationRule::InterceptionEvent, 0},
    {0x20000B,  OperationRule::Fixed,             94},
    {0x200013,  OperationRule::Fixed,             70},
    {0x200014,  OperationRule::BehaviourRecord,   0},
    {0x200015,  OperationRule::BehaviourRecord,   0},
    {0x200054,  OperationRule::BehaviourRecord,   0},
    {0x200018,  OperationRule::Fixed,             16},
    {0x20001E,  OperationRule::Fixed,             24},
    {0x20001F,  OperationRule::Fixed,             41},
    {0x200021,  OperationRule::Fixed,             44},
    {0x200027,  OperationRule::Fixed,             53},
    {0x20002A,  OperationRule::WmiEventId,        0},
    {0x20002B,  OperationRule::Fixed,             60},
    {0x20002C,  OperationRule::Fixed,             54},
    {0x20002E,  OperationRule::Fixed,             59},
    {0x20002F,  OperationRule::Fixed,             62},
    {0x200030,  OperationRule::Fixed,             63},
    {0x200032,  OperationRule::Fixed,             72},
    {0x200033,  OperationRule::Fixed,             75},
    {0x200034,  OperationRule::Fixed,             76},
    {0x20003C,  OperationRule::Fixed,             77},
    {0x20003D,  OperationRule::Fixed,             78},
    {0x20003E,  OperationRule::Fixed,             79},
    {0x200040,  OperationRule::Fixed,             206},
    {0x200050,  OperationRule::Fixed,             74},
    {0x200051,  OperationRule::Fixed,             82},
    {0x200053,  OperationRule::Fixed,             84},
    {0x200056,  OperationRule::Fixed,             85},
    {0x200057,  OperationRule::Fixed,             86},
    {0x20005B,  OperationRule::Fixed,             87},
    {0x20005C,  OperationRule::Fixed,             88},
    {0x200060,  OperationRule::DetectionId,       0},
    {0x200062,  OperationRule::DetectionId,       0},
    {0x1018001, OperationRule::DetectionId,       0},
    {0x200061,  OperationRule::Fixed,             204},
    {0x200074,  OperationRule::Fixed,             90},
    {0x200076,  OperationRule::Fixed,             209},
    {0x201A001, OperationRule::Fixed,             58},
    {0x300100C, OperationRule::Fixed,             42},
    {0x4017002, OperationRule::Fixed,             89},
    {0x401C00D, OperationRule::Fixed,             97},
    {0x4032001, OperationRule::Fixed,             95},
    {0x4033001, OperationRule::Fixed,             96},
};

// "InterceptionEvent" of 0x200001 and 0x200002.
constexpr CodeRow kInterceptionEventRows[] = {
    {10001, OperationRule::Fixed, 64},
    {10011, OperationRule::Fixed, 1},
    {11001, OperationRule::Fixed, 0},
    {11002, OperationRule::Fixed, 38},
    {11003, OperationRule::Fixed, 61},
    {11004, OperationRule::Fixed, 61},
    {11005, OperationRule::Fixed, 3},
    {41007, OperationRule::Fixed, 206},
};

// "EventId" of 0x20002A.
constexpr CodeRow kWmiEventIdRows[] = {
    {4,  OperationRule::Fixed, 57},
    {9,  OperationRule::Fixed, 55},
    {10, OperationRule::Fixed, 56},
};

// Detection ids of the heuristic-hook detections.
constexpr uint32_t kHeuHookDetectionIds[] = {
    19190583, 19190584, 19190585, 19553301, 19553302, 19553303, 19553399, 19554401, 19555501, 19555502, 20443572,
    21131265, 26168450, 26168451, 26168453, 26168503, 26195145, 26273916, 26273924, 27207922, 27416033, 30867865,
    30869239, 31145487, 31290803, 32097374, 32406025, 32531878, 35147422, 35220085, 43262795, 43385976, 43391814,
};
// Tested after the IsHeuHooks flag; either way the result is the heuristic-hook type.
constexpr uint32_t kLateHeuHookDetectionIds[] = {26273918, 26273919, 26497409};
constexpr uint32_t kWsaStartupDetectionId = 999999991;
constexpr uint32_t kClipboardPasteDetectionId = 19557701;

// The injector's detection codes: runs of consecutive codes of one type, in
// the table's order (105 codes in all).
struct InjectorRun {
  uint32_t first;
  uint32_t last;
  uint32_t type;
};
// Must stay ascending and non-overlapping (checked below), because IsInjectorDetectionCode rejects
// codes outside the first and last runs at once. For example, 0x1101000B alone is type 31, while
// the codes on either side of it are 43.
constexpr InjectorRun kInjectorRuns[] = {
    {0x11010001, 0x1101000A, 43},
    {0x1101000B, 0x1101000B, 31},
    {0x1101000C, 0x11010023, 43},
    {0x11020001, 0x11020001, 45},
    {0x11020002, 0x11020004, 43},
    {0x11030001, 0x11030039, 204},
    {0x1103003A, 0x1103003A, 211},
    {0x1103003B, 0x11030042, 204},
};

// Operation types whose events take the host's event time.
struct TypeRange {
  uint32_t first;
  uint32_t last;
};
// Inclusive bounds. The static_assert below checks only the final row's upper bound against
// kEvaluatedTypeLimit, which covers every row only while the rows ascend.
constexpr TypeRange kEvaluatedTypes[] = {
    {0, 12}, {15, 19}, {24, 26}, {31, 31}, {33, 33}, {36, 37}, {39, 39}, {41, 41}, {43, 43},
    {53, 69}, {72, 74}, {77, 79}, {82, 82}, {84, 88}, {200, 211},
};
// clang-format on

// The evaluated types as bits, so that a type is decided by one test.
constexpr uint32_t kEvaluatedTypeLimit = 256;
// Type t sets bit t % 64 of word t / 64; for example, type 200 sets bit 8 of word 3.
constexpr std::array<uint64_t, kEvaluatedTypeLimit / 64> kEvaluatedTypeBits = [] {
  std::array<uint64_t, kEvaluatedTypeLimit / 64> bits{};
  for (const TypeRange& range : kEvaluatedTypes) {
    for (uint32_t type = range.first; type <= range.last; ++type) bits[type / 64] |= uint64_t{1} << (type % 64);
  }
  return bits;
}();
static_assert(kEvaluatedTypes[std::size(kEvaluatedTypes) - 1].last < kEvaluatedTypeLimit);

constexpr size_t CountInjectorCodes() {
  size_t count = 0;
  // The runs are inclusive: 10 + 1 + 24 + 1 + 3 + 57 + 1 + 8 = 105.
  for (const InjectorRun& run : kInjectorRuns) count += run.last - run.first + 1;
  return count;
}
static_assert(CountInjectorCodes() == 105);

constexpr bool InjectorRunsAscend() {
  for (size_t index = 0; index < std::size(kInjectorRuns); ++index) {
    if (kInjectorRuns[index].first > kInjectorRuns[index].last) return false;
    // Each run must start after the previous one ends, so no code can belong to two runs.
    if (index > 0 && kInjectorRuns[index - 1].last >= kInjectorRuns[index].first) return false;
  }
  return true;
}
static_assert(InjectorRunsAscend());

// The table's rows ordered by code when the library is compiled (the first of
// equal codes first), so that a notification finds its row by binary search
// over the rows themselves.
constexpr std::array<CodeRow, std::size(kCodeRows)> kNotificationCodeRowsByCode = [] {
  // kCodeRows is not fully ordered: for example, 0x200054 comes before 0x200018, and 0x1018001
  // before 0x200061. The sort below moves such rows.
  std::array<CodeRow, std::size(kCodeRows)> rows{};
  for (size_t index = 0; index < rows.size(); ++index) rows[index] = kCodeRows[index];
  // Insertion sort: stable, and a constant expression.
  for (size_t index = 1; index < rows.size(); ++index) {
    const CodeRow row = rows[index];
    size_t at = index;
    // The strict comparison leaves an equal code after its earlier twin, so duplicates keep the
    // table's order.
    for (; at > 0 && rows[at - 1].code > row.code; --at) rows[at] = rows[at - 1];
    rows[at] = row;
  }
  return rows;
}();

// The host's own notification codes, most of the table, find their row by
// their low byte; kNoCodeRow where the table has none.
constexpr uint8_t kNoCodeRow = 0xFF;
// Each row index must fit in a byte and never equal the kNoCodeRow marker.
static_assert(std::size(kCodeRows) < kNoCodeRow);
// The index covers one 256-code block whose base has a zero low byte, so code & 0xFF is the code's
// slot.
static_assert(kHostCodeBlockSize == 0x100 && (kHostCodeBlock & 0xFF) == 0);
constexpr std::array<uint8_t, kHostCodeBlockSize> kHostCodeRowIndex = [] {
  std::array<uint8_t, kHostCodeBlockSize> index{};
  for (uint8_t& entry : index) entry = kNoCodeRow;
  for (size_t row = 0; row < kNotificationCodeRowsByCode.size(); ++row) {
    const uint32_t code = kNotificationCodeRowsByCode[row].code;
    // Codes outside the block are left to the binary search. A slot already filled is kept, so the
    // first row of equal codes wins, as with lower_bound.
    if ((code & ~0xFFu) != kHostCodeBlock || index[code & 0xFF] != kNoCodeRow) continue;
    index[code & 0xFF] = static_cast<uint8_t>(row);  // the first of equal codes
  }
  return index;
}();

// The block test comes first: a code in the block never reaches the binary search, even when its
// slot is empty.
const CodeRow* FindCodeRow(uint32_t code) {
  if ((code & ~0xFFu) == kHostCodeBlock) {
    const uint8_t row = kHostCodeRowIndex[code & 0xFF];
    return row != kNoCodeRow ? &kNotificationCodeRowsByCode[row] : nullptr;
  }
  // lower_bound gives the first row whose code is not below code; that row counts only when its
  // code is equal.
  const auto found = std::lower_bound(kNotificationCodeRowsByCode.begin(), kNotificationCodeRowsByCode.end(), code,
                                      [](const CodeRow& row, uint32_t value) { return row.code < value; });
  return found != kNotificationCodeRowsByCode.end() && found->code == code ? &*found : nullptr;
}

template <size_t N>
bool Contains(const uint32_t (&ids)[N], uint32_t id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// A fixed-size value read by name: taken only when it reads with its width.
template <class T>
bool ReadFixed(HostNotification* notification, const char16_t* name, T& out) {
  // out is left untouched when the read fails or reports another size, so callers keep their
  // defaults; ByDetectionId relies on its zeros.
  T value{};
  uint32_t size = sizeof(T);
  if (Failed(notification->ReadFixedValue(name, &value, &size)) || size != sizeof(T)) return false;
  out = value;
  return true;
}

// The first row with an equal code decides; a value that could not be read, or has no row, gives
// kOperationLast. For example, an InterceptionEvent of 11004 gives 61.
uint32_t ByTable(HostNotification* notification, const char16_t* name, std::span<const CodeRow> rows) {
  uint32_t value = 0;
  if (!ReadFixed(notification, name, value)) return kOperationLast;
  for (const CodeRow& row : rows) {
    if (row.code == value) return row.type;
  }
  return kOperationLast;
}

uint32_t TypeOfHeader(const Controller::OlEventRecordHeader& header) {
  const uint32_t type = header.operationType & 0xFFFF;
  // A load-image record from the system process is typed as a driver load; any other header gives
  // the low 16 bits of its type.
  if (type == kOperationTypeMitreLoadImage && header.processId == kSystemProcessId) {
    return kOperationTypeMitreLoadDriver;
  }
  return type;
}

// The header read for the notification already, when it was.
uint32_t ByBehaviourRecord(HostNotification* notification, const OlEventHeaderMemo* memo) {
  // With a memo, only the memo's kept headers are consulted; without one, the static Find is
  // asked. A kept entry that holds no header gives kOperationLast without reading the record
  // again. The record is parsed here only when nothing was kept.
  const std::optional<Controller::OlEventRecordHeader>* kept =
      memo != nullptr ? memo->FindKept(notification) : OlEventHeaderMemo::Find(notification);
  if (kept != nullptr) {
    return *kept ? TypeOfHeader(**kept) : kOperationLast;
  }
  OlEventValue value(notification);
  if (!value.Record()) return kOperationLast;
  return TypeOfHeader(value.Record()->Header());
}

uint32_t ByDetectionId(HostNotification* notification) {
  uint32_t detectionId = 0;
  uint8_t heuHooks = 0;
  // Either read may fail and leave its zero: detection id 0 matches no listed id, and an
  // IsHeuHooks of 0 counts as not set.
  ReadFixed(notification, u"DetectionID", detectionId);
  ReadFixed(notification, u"IsHeuHooks", heuHooks);
  // The two single ids are tested before the flag, so they win over IsHeuHooks.
  if (detectionId == kWsaStartupDetectionId) return kOperationTypeExploitWsaStartup;
  if (detectionId == kClipboardPasteDetectionId) return kOperationTypeClipboardPaste;
  if (Contains(kHeuHookDetectionIds, detectionId)) return kOperationTypeExploitHeuristicHook;
  if (heuHooks != 0) return kOperationTypeExploitHeuristicHook;
  if (Contains(kLateHeuHookDetectionIds, detectionId)) return kOperationTypeExploitHeuristicHook;
  return kOperationLast;
}

}  // namespace

bool IsInjectorDetectionCode(uint32_t code) {
  // The runs are in ascending order: most codes fall outside them all.
  if (code < kInjectorRuns[0].first || code > kInjectorRuns[std::size(kInjectorRuns) - 1].last) return false;
  for (const InjectorRun& run : kInjectorRuns) {
    if (code >= run.first && code <= run.last) return true;
  }
  return false;
}

// Scans every run with no bounds shortcut; a code in no run gives kOperationLast.
uint32_t GetInjectorOperationType(uint32_t code) {
  for (const InjectorRun& run : kInjectorRuns) {
    if (code >= run.first && code <= run.last) return run.type;
  }
  return kOperationLast;
}

uint32_t GetNotificationOperationType(HostNotification* notification, uint32_t code, const OlEventHeaderMemo* memo) {
  // Injector runs are tried before the table.
  if (IsInjectorDetectionCode(code)) return GetInjectorOperationType(code);
  const CodeRow* row = FindCodeRow(code);
  if (row == nullptr) return kOperationLast;
  // Fixed rows need no notification. The other rules read it, so a null notification gives
  // kOperationLast.
  if (row->rule == OperationRule::Fixed) return row->type;
  if (notification == nullptr) return kOperationLast;
  switch (row->rule) {
    case OperationRule::InterceptionEvent:
      return ByTable(notification, u"InterceptionEvent", kInterceptionEventRows);
    case OperationRule::BehaviourRecord:
      return ByBehaviourRecord(notification, memo);
    case OperationRule::WmiEventId:
      return ByTable(notification, u"EventId", kWmiEventIdRows);
    case OperationRule::DetectionId:
      return ByDetectionId(notification);
    // Already answered above; listed so that the switch names every rule.
    case OperationRule::Fixed:
      break;
  }
  return kOperationLast;
}

bool IsEvaluatedOperation(HostNotification* notification, const OlEventHeaderMemo* memo) {
  // A null notification is looked up as code 0.
  const uint32_t code = notification != nullptr ? notification->GetCode() : 0;
  const uint32_t type = GetNotificationOperationType(notification, code, memo);
  // Types at or above kEvaluatedTypeLimit are never evaluated, and the limit test keeps the word
  // index in range. For example, type 57 reads bit 57 of word 0, which the range 53 to 69 sets.
  return type < kEvaluatedTypeLimit && (kEvaluatedTypeBits[type / 64] >> (type % 64) & 1) != 0;
}

}  // namespace Vexo::IoaController
