// The setters and readers of the records' fields: the file record's hashes,
// status, flag word, state and short text, the path record's flag word, and
// the flag words of the file, path and data-control records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "controller/core/records/record_types.h"

namespace Vexo::Controller {

// Record setters (each marks the record modified only as its comment says).
// MD5 (field 2): false for an all-zero MD5; modified when it differs.
bool SetFileRecordMd5(FileRecord& record, const uint8_t md5[16]);
// BLAKE2s-256 (field 16) and SHA-256 (memory only): when not all zero and
// different; modified.
void SetFileRecordBlake2(FileRecord& record, const uint8_t value[32]);
void SetFileRecordAuxHash(FileRecord& record, const uint8_t value[32]);
// Status (field 9): nothing when equal or already final (4); status 4 sets
// flag bit 0x10000000.
void SetFileRecordStatus(FileRecord& record, uint32_t status);
// The flag rule: nothing when every bit is set; 0x4000 alone replaces
// 0x8000; 0x8000 alone is ignored while 0x4000 is set; else OR. Modified
// unless nothing was to do.
void SetFileRecordFlagBits(FileRecord& record, uint32_t maskLow, uint32_t maskHigh);
// State byte (field 4): nothing when equal; else modified; a non-zero state
// is stored (1 and 8 clear flag bit 0x800); 0 only over a state other than
// 1 and 8.
void SetFileRecordState(FileRecord& record, uint8_t state);
// Short text (field 13): at most 39 units; modified when they differ.
void SetFileRecordShortText(FileRecord& record, std::u16string_view text);
// The short text up to its NUL (at most 39 units).
std::u16string FileRecordShortText(const FileRecord& record);
// The flag rule on a path record; the modified byte is not touched.
void SetPathRecordFlags(PathRecord& record, uint32_t maskLow, uint32_t maskHigh);

// Read under the record's field lock: never called with it held.
uint64_t FileRecordFlags(const FileRecord& record);
uint64_t PathRecordFlags(const PathRecord& record);
uint64_t DataControlRecordFlags(const DataControlRecord& record);

// The flag words as the services bridges answer them: 64 bits (low word
// first), and 0 / nothing for a record they were handed as null.
inline uint64_t FileRecordFlagsOf(const FileRecord* record) { return record != nullptr ? FileRecordFlags(*record) : 0; }
inline uint64_t PathRecordFlagsOf(const PathRecord* record) { return record != nullptr ? PathRecordFlags(*record) : 0; }
inline void SetFileRecordFlagWord(FileRecord* record, uint64_t bits) {
  if (record != nullptr) SetFileRecordFlagBits(*record, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
}
inline void SetPathRecordFlagWord(PathRecord* record, uint64_t bits) {
  if (record != nullptr) SetPathRecordFlags(*record, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
}

}  // namespace Vexo::Controller
