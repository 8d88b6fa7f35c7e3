/*
 * Sets and reads fields of a record's byte image, taking the record's field lock around each
 * file-record access and setting its modified byte for a later write-back. The file and path flag
 * setters share one rule for the paired 0x4000 and 0x8000 bits. The digest setters share one store
 * step that refuses null and all-zero values. Wide values go through the image helpers, and the
 * short text is kept as little-endian UTF-16 units ended by a NUL.
 */
#include "controller/core/records/record_setters.h"

#include <algorithm>
#include <mutex>

#include "controller/core/records/record_table.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kFileFinalStatus = 4;
constexpr uint32_t kFlagFinalStatus = 0x10000000;

// The flag rule on a 64-bit word; answers false when every bit was set.
bool ApplyFlagRule(uint64_t& word, uint64_t mask) {
  // A mask whose bits are all set already changes nothing: word 0x4000 with mask 0x4000 answers
  // false.
  if ((word & mask) == mask) return false;
  // Only a mask of exactly 0x4000 sets it and clears 0x8000, so word 0x8000 becomes 0x4000; a mask
  // holding other bits as well falls to the plain OR.
  if (mask == kFlagKnown) {
    word = (word & ~kFlagUnknown) | kFlagKnown;
  } else if (mask == kFlagUnknown && (word & kFlagKnown) != 0) {
    // 0x8000 is never set while 0x4000 is.
  } else {
    // Any other mask is ORed in, including 0x8000 while 0x4000 is clear.
    word |= mask;
  }
  return true;
}

// Stores `value` at `offset` when it is not all zero and differs; answers
// whether it did.
bool StoreDigest(std::span<uint8_t> image, uint32_t offset, const uint8_t* value, size_t size) {
  // A null value stores nothing; offset plus size must lie inside the image, since both the
  // compare and the copy run there unchecked.
  if (value == nullptr) return false;
  const std::span<const uint8_t> given(value, size);
  // An all-zero value never overwrites, so no stored digest is cleared through here; an equal one
  // is skipped so the record is not marked modified.
  if (AllZero(given) || std::equal(given.begin(), given.end(), image.begin() + offset)) return false;
  std::copy(given.begin(), given.end(), image.begin() + offset);
  return true;
}

}  // namespace

bool SetFileRecordMd5(FileRecord& record, const uint8_t md5[16]) {
  // Null or all-zero answers false before the lock is taken; any other MD5 answers true whether or
  // not it differed from the stored one.
  if (md5 == nullptr || AllZero(std::span<const uint8_t>(md5, 16))) return false;
  std::lock_guard hold(record.fieldLock);
  if (StoreDigest(record.image, kFileMd5Offset, md5, 16)) record.modified = 1;
  return true;
}

void SetFileRecordBlake2(FileRecord& record, const uint8_t value[32]) {
  std::lock_guard hold(record.fieldLock);
  if (StoreDigest(record.image, kFileBlake2Offset, value, 32)) record.modified = 1;
}

void SetFileRecordAuxHash(FileRecord& record, const uint8_t value[32]) {
  std::lock_guard hold(record.fieldLock);
  // This value goes to the image's SHA-256 offset.
  if (StoreDigest(record.image, kFileSha256Offset, value, 32)) record.modified = 1;
}

void SetFileRecordStatus(FileRecord& record, uint32_t status) {
  std::lock_guard hold(record.fieldLock);
  const uint32_t current = ImageU32(record.image, kFileStatusOffset);
  // Once the image holds the final status 4, no later status replaces it.
  if (current == status || current == kFileFinalStatus) return;
  record.modified = 1;
  SetImageU32(record.image, kFileStatusOffset, status);
  // Reaching status 4 also sets flag bit 0x10000000, writing the flag word only if that bit was
  // clear.
  if (status == kFileFinalStatus) {
    const uint64_t flags = ImageU64(record.image, kFileFlagsOffset);
    if ((flags & kFlagFinalStatus) == 0) SetImageU64(record.image, kFileFlagsOffset, flags | kFlagFinalStatus);
  }
}

void SetFileRecordFlagBits(FileRecord& record, uint32_t maskLow, uint32_t maskHigh) {
  std::lock_guard hold(record.fieldLock);
  uint64_t flags = ImageU64(record.image, kFileFlagsOffset);
  // The halves join into one 64-bit mask, with the high half shifted up 32: maskHigh 1 and maskLow
  // 0x4000 give 0x100004000.
  if (!ApplyFlagRule(flags, static_cast<uint64_t>(maskHigh) << 32 | maskLow)) return;
  record.modified = 1;
  SetImageU64(record.image, kFileFlagsOffset, flags);
}

void SetFileRecordState(FileRecord& record, uint8_t state) {
  std::lock_guard hold(record.fieldLock);
  const uint8_t current = record.image[kFileStateOffset];
  if (current == state) return;
  record.modified = 1;
  // A non-zero state is always stored, and states 1 and 8 also clear flag bit 0x800.
  if (state != 0) {
    record.image[kFileStateOffset] = state;
    if (state == 1 || state == 8) {
      SetImageU64(record.image, kFileFlagsOffset, ImageU64(record.image, kFileFlagsOffset) & ~uint64_t{0x800});
    }
  } else if (current != 1 && current != 8) {
    // Zero is stored only over a state other than 1 and 8; over 1 or 8 the byte stays as it is,
    // though the record is already marked modified.
    record.image[kFileStateOffset] = 0;
  }
}

void SetFileRecordShortText(FileRecord& record, std::u16string_view text) {
  // The text is cut to one unit short of the field, which leaves room for the NUL written after
  // it.
  const size_t length = std::min<size_t>(text.size(), kFileShortTextUnits - 1);
  std::lock_guard hold(record.fieldLock);
  // Compared up to either text's NUL.
  bool differs = false;
  for (size_t index = 0; index < length; ++index) {
    const uint32_t offset = kFileShortTextOffset + 2 * static_cast<uint32_t>(index);
    const char16_t stored = static_cast<char16_t>(record.image[offset] | record.image[offset + 1] << 8);
    if (stored != text[index]) {
      differs = true;
      break;
    }
    if (stored == u'\0') break;
  }
  if (!differs) return;
  // Each unit is written low byte first, the order in which the compare loop and the reader
  // rebuild it.
  for (size_t index = 0; index < length; ++index) {
    const uint32_t offset = kFileShortTextOffset + 2 * static_cast<uint32_t>(index);
    record.image[offset] = static_cast<uint8_t>(text[index]);
    record.image[offset + 1] = static_cast<uint8_t>(text[index] >> 8);
  }
  // The NUL goes right after the last unit written; for a text that was cut, that is the field's
  // final unit.
  const uint32_t end = kFileShortTextOffset + 2 * static_cast<uint32_t>(length);
  record.image[end] = 0;
  record.image[end + 1] = 0;
  record.modified = 1;
}

std::u16string FileRecordShortText(const FileRecord& record) {
  std::u16string text;
  std::lock_guard hold(record.fieldLock);
  // The last unit is always the NUL a setter writes; a store image without
  // one still ends there.
  for (uint32_t index = 0; index + 1 < kFileShortTextUnits; ++index) {
    const uint32_t offset = kFileShortTextOffset + 2 * index;
    const auto unit = static_cast<char16_t>(record.image[offset] | record.image[offset + 1] << 8);
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

void SetPathRecordFlags(PathRecord& record, uint32_t maskLow, uint32_t maskHigh) {
  // Unlike the file-record setters, this reads and writes the path image without any lock and
  // never sets the modified byte.
  uint64_t flags = ImageU64(record.image, kPathFlagsOffset);
  if (ApplyFlagRule(flags, static_cast<uint64_t>(maskHigh) << 32 | maskLow)) {
    SetImageU64(record.image, kPathFlagsOffset, flags);
  }
}

uint64_t FileRecordFlags(const FileRecord& record) {
  std::lock_guard hold(record.fieldLock);
  return ImageU64(record.image, kFileFlagsOffset);
}
uint64_t PathRecordFlags(const PathRecord& record) { return ImageU64(record.image, kPathFlagsOffset); }
uint64_t DataControlRecordFlags(const DataControlRecord& record) {
  return ImageU64(record.image, kDataControlFlagsOffset);
}

}  // namespace Vexo::Controller
