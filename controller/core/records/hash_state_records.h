// Content-wide hash-state records: flags and a state word kept per file
// content (its 16-byte MD5) in the state record table, so that a mark put on
// one file is seen on every file with the same content, the image of an
// acting process included.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class RecordTableSet;

inline constexpr uint32_t kHashStateFailed = 0x80000000;

// Flag bits the callers pass (low word).
inline constexpr uint32_t kHashStateMarked = 0x00000010;
inline constexpr uint32_t kHashStateInstallerContent = 0x00400000;
inline constexpr uint32_t kHashStateEnsured = 0x10000000;
// The state given to content first seen without a stored state.
inline constexpr uint32_t kHashStateNew = 4;

// Every call takes the controller's record tables (null: failure) and the
// content's MD5; an all-zero MD5 fails at once.

// ORs bits {low, high} into the record's flag word, making the record when
// missing; 0 or kHashStateFailed.
uint32_t SetProcessRecordFlags(RecordTableSet* tables, const uint8_t* md5, const uint32_t bits[2]);
// Sets the record's state word, making the record when missing.
uint32_t SetProcessRecordState(RecordTableSet* tables, const uint8_t* md5, const uint32_t* state);
// 0 when every bit of mask {low, high} is set in an existing record.
uint32_t TestProcessRecordFlags(RecordTableSet* tables, const uint8_t* md5, const uint32_t mask[2]);
// 0 when an existing record has flag 0x10.
uint32_t IsProcessRecordMarked(RecordTableSet* tables, const uint8_t* md5);
// The state word of an existing record; 0 without one.
uint32_t GetProcessRecordState(RecordTableSet* tables, const uint8_t* md5);
// Content without a record gets state 4 and flag 0x10000000; an existing
// record is left as it is. Called only while the controller's hash-state
// switch object exists.
void EnsureProcessRecord(RecordTableSet* tables, const uint8_t* md5);

}  // namespace Vexo::Controller
