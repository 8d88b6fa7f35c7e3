/*
 * Keeps per-content flags and a state word in the state record table, keyed by a 16-byte MD5.
 * Every call goes through FindStateRecord, whose mode decides whether a missing record is made
 * (write) or the call fails (read). Each record found is handed back through ReleaseStateRecord,
 * marked modified only after a write.
 */
#include "controller/core/records/hash_state_records.h"

#include <algorithm>

#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"

namespace Vexo::Controller {
namespace {

constexpr uint8_t kWriteMode = 0;  // find or make
constexpr uint8_t kReadMode = 1;   // find only

bool AllZero(const uint8_t* md5) {
  return std::all_of(md5, md5 + 16, [](uint8_t byte) { return byte == 0; });
}

// The state record of the content, or null (all-zero key, no tables, not
// found in read mode, or a failed lookup).
StateRecord* FindStateRecord(RecordTableSet* tables, const uint8_t* md5, uint8_t mode) {
  // An all-zero MD5 is refused before the tables are asked, so it never gets a record.
  if (tables == nullptr || md5 == nullptr || AllZero(md5)) return nullptr;
  StateRecord* record = nullptr;
  if (tables->FindOrCreateStateRecord(md5, &record, mode) < 0) return nullptr;
  return record;
}

}  // namespace

uint32_t SetProcessRecordFlags(RecordTableSet* tables, const uint8_t* md5, const uint32_t bits[2]) {
  StateRecord* record = FindStateRecord(tables, md5, kWriteMode);
  if (record == nullptr) return kHashStateFailed;
  // Bits are only ORed in, never cleared here. Example: stored 0x10 with bits {0x400000, 0}
  // becomes 0x400010.
  const uint64_t flags = ImageU64(record->image, kStateFlagsOffset) | (static_cast<uint64_t>(bits[1]) << 32) | bits[0];
  SetImageU64(record->image, kStateFlagsOffset, flags);
  ReleaseStateRecord(record, kReleaseModified);
  return 0;
}

uint32_t SetProcessRecordState(RecordTableSet* tables, const uint8_t* md5, const uint32_t* state) {
  StateRecord* record = FindStateRecord(tables, md5, kWriteMode);
  if (record == nullptr) return kHashStateFailed;
  SetImageU32(record->image, kStateStatusOffset, *state);
  ReleaseStateRecord(record, kReleaseModified);
  return 0;
}

uint32_t TestProcessRecordFlags(RecordTableSet* tables, const uint8_t* md5, const uint32_t mask[2]) {
  StateRecord* record = FindStateRecord(tables, md5, kReadMode);
  if (record == nullptr) return kHashStateFailed;
  const uint64_t flags = ImageU64(record->image, kStateFlagsOffset);
  // The flags are read before the release. Example: mask {0x10, 0} against flags 0x10000010 gives
  // 0. An empty mask answers 0 for any existing record.
  const uint64_t wanted = (static_cast<uint64_t>(mask[1]) << 32) | mask[0];
  ReleaseStateRecord(record, kReleaseUnchanged);
  return (flags & wanted) == wanted ? 0 : kHashStateFailed;
}

uint32_t IsProcessRecordMarked(RecordTableSet* tables, const uint8_t* md5) {
  const uint32_t mask[2] = {kHashStateMarked, 0};
  return TestProcessRecordFlags(tables, md5, mask);
}

uint32_t GetProcessRecordState(RecordTableSet* tables, const uint8_t* md5) {
  StateRecord* record = FindStateRecord(tables, md5, kReadMode);
  // A missing record and a stored state of 0 both answer 0.
  if (record == nullptr) return 0;
  const uint32_t state = ImageU32(record->image, kStateStatusOffset);
  ReleaseStateRecord(record, kReleaseUnchanged);
  return state;
}

void EnsureProcessRecord(RecordTableSet* tables, const uint8_t* md5) {
  // The read-mode probe leaves an existing record's state and flags untouched.
  if (StateRecord* record = FindStateRecord(tables, md5, kReadMode)) {
    ReleaseStateRecord(record, kReleaseUnchanged);
    return;
  }
  // The state is written first, which makes the record, and the flag write then finds it. A
  // failure of either call is not reported.
  const uint32_t state = kHashStateNew;
  SetProcessRecordState(tables, md5, &state);
  const uint32_t bits[2] = {kHashStateEnsured, 0};
  SetProcessRecordFlags(tables, md5, bits);
}

}  // namespace Vexo::Controller
