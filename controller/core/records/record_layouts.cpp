/*
 * Converts record images to and from the agent's record store one field at a time. The 64-bit flag
 * word is the one field whose form changes. EncodeStoredFlags keeps, per store table, the bits the
 * store holds in one u32 and sets the mark bit 0x4; DecodeStoredFlags reverses this and uses
 * narrower masks for values without the mark. Loading reads each descriptor and reports whether
 * any flag word carried the mark. Saving writes fields only for release state 1, then closes the
 * store record.
 */
#include "controller/core/records/record_layouts.h"

#include <vector>

namespace Vexo::Controller {
namespace {

constexpr uint32_t kEncodedMark = 0x4;
constexpr uint32_t kFileStoredMask = 0x3C780FFB;
constexpr uint32_t kPathStoredMask = 0x367CCFF1;
constexpr uint32_t kOlderStoredMask = 0x3018CFFA;  // files and paths without the mark
constexpr uint32_t kDataControlStoredMask = 0x0FE00001;
constexpr uint32_t kOlderDataControlMask = 0x0F000001;

}  // namespace

uint32_t EncodeStoredFlags(uint32_t storeTable, uint64_t flags) {
  const auto low = static_cast<uint32_t>(flags);
  const auto high = static_cast<uint32_t>(flags >> 32);
  switch (storeTable) {
    case kStoreTableFiles:
      // Bit 35 of the word goes to stored bit 25.
      return (low & kFileStoredMask) | (high & 0x8) << 22 | kEncodedMark;
    case kStoreTablePaths:
      return (low & kPathStoredMask) | kEncodedMark;
    case kStoreTableDataControl:
      // Only the high half is stored for data-control records; the low half is dropped and decodes
      // as just 0x4.
      return (high & kDataControlStoredMask) | kEncodedMark;
    default:
      return kEncodedMark;
  }
}

DecodedFlags DecodeStoredFlags(uint32_t storeTable, uint32_t stored) {
  const bool current = (stored & kEncodedMark) != 0;
  uint32_t low = kEncodedMark;
  uint32_t high = 0;
  bool modified = false;
  switch (storeTable) {
    case kStoreTableFiles:
      if (current) {
        // Decoding ORs in 0x4004 whatever the stored bits, and stored bit 25 returns to bit 35
        // (stored >> 22 & 0x8 is bit 3 of the high half).
        low = (stored & kFileStoredMask) | 0x4004;
        high = stored >> 22 & 0x8;
      } else {
        low = (stored & kOlderStoredMask) | kEncodedMark;
      }
      modified = current;
      break;
    case kStoreTablePaths:
      low = (stored & (current ? kPathStoredMask : kOlderStoredMask)) | kEncodedMark;
      modified = current;
      break;
    case kStoreTableDataControl:
      high = stored & (current ? kDataControlStoredMask : kOlderDataControlMask);
      modified = current;
      break;
    // Unknown tables decode to just 0x4, with modified false.
    default:
      break;
  }
  return {static_cast<uint64_t>(high) << 32 | low, modified};
}

bool ReadStoreField(AgentRecordStore& store, uint32_t id, uint32_t storeTable, std::span<uint8_t> image,
                    const RecordFieldDescriptor& field) {
  // A descriptor reaching past the image end is skipped. The sum is widened to 64 bits so that a
  // large offset plus size cannot wrap.
  if (static_cast<uint64_t>(field.offset) + field.size > image.size()) return false;
  if (field.field == kFlagField && field.size == 8) {
    uint32_t stored = 0;
    uint32_t size = sizeof(stored);
    DecodedFlags decoded{0, false};
    // A failed read, or one of another size, leaves the decoded flags at 0 and not modified, and
    // that 0 is still written into the image.
    if (store.StoreReadField(id, kFlagField, &stored, &size) >= 0 && size == sizeof(stored)) {
      decoded = DecodeStoredFlags(storeTable, stored);
    }
    SetImageU64(image, field.offset, decoded.flags);
    return decoded.modified;
  }
  // Read into a scratch buffer so that a failed or short read leaves the
  // image's zero bytes as they are.
  std::vector<uint8_t> bytes(field.size);
  uint32_t size = field.size;
  // A read longer than the field is dropped; a shorter one copies only its size bytes.
  if (store.StoreReadField(id, field.field, bytes.data(), &size) >= 0 && size <= field.size) {
    std::memcpy(image.data() + field.offset, bytes.data(), size);
  }
  return false;
}

bool LoadRecordFromStore(AgentRecordStore& store, uint32_t id, uint32_t storeTable, std::span<uint8_t> image,
                         std::span<const RecordFieldDescriptor> fields) {
  bool modified = false;
  for (const RecordFieldDescriptor& field : fields) modified |= ReadStoreField(store, id, storeTable, image, field);
  return modified;
}

void WriteRecordFieldsToStore(AgentRecordStore& store, uint32_t id, uint32_t storeTable, uint32_t releaseState,
                              std::span<const uint8_t> image, std::span<const RecordFieldDescriptor> fields) {
  // Other release states write nothing, but SaveRecordToStore still closes the record.
  if (releaseState != 1) return;
  for (const RecordFieldDescriptor& field : fields) {
    if (static_cast<uint64_t>(field.offset) + field.size > image.size()) continue;
    if (field.field == kFlagField && field.size == 8) {
      const uint32_t stored = EncodeStoredFlags(storeTable, ImageU64(image, field.offset));
      uint32_t size = sizeof(stored);
      store.StoreWriteField(id, kFlagField, &stored, &size);
    } else {
      uint32_t size = field.size;
      store.StoreWriteField(id, field.field, image.data() + field.offset, &size);
    }
  }
}

void SaveRecordToStore(AgentRecordStore& store, uint32_t id, uint32_t storeTable, uint32_t releaseState,
                       std::span<const uint8_t> image, std::span<const RecordFieldDescriptor> fields) {
  WriteRecordFieldsToStore(store, id, storeTable, releaseState, image, fields);
  // Id 0 marks a record with no store entry, so there is nothing to close.
  if (id != 0) store.StoreCloseRecord(id, releaseState);
}

}  // namespace Vexo::Controller
