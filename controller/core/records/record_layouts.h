// The byte layouts of the records the controller keeps in the agent's record
// store: for each store table the descriptors that map a record's image to
// numbered store fields, the encoding of the flag word (field 10) in the
// store, and the load and save of an image through the store.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {

// One store field of an image: field number, offset in the image, size.
struct RecordFieldDescriptor {
  uint32_t field;
  uint32_t offset;
  uint32_t size;
};

// Store tables.
inline constexpr uint32_t kStoreTableFiles = 1;
inline constexpr uint32_t kStoreTablePaths = 2;
inline constexpr uint32_t kStoreTableDataControl = 3;
inline constexpr uint32_t kStoreTableNetworkSources = 5;
inline constexpr uint32_t kStoreTableAccounts = 6;
inline constexpr uint32_t kStoreTableStates = 7;

// Image sizes.
inline constexpr uint32_t kFileImageSize = 760;
inline constexpr uint32_t kPathImageSize = 136;
inline constexpr uint32_t kDataControlImageSize = 760;
inline constexpr uint32_t kNetworkSourceImageSize = 416;
inline constexpr uint32_t kAccountImageSize = 240;
inline constexpr uint32_t kStateImageSize = 32;

// The flag word's field number (kept as one u32 in the store).
inline constexpr uint32_t kFlagField = 10;

// File record image offsets.
inline constexpr uint32_t kFileKeyOffset = 0;            // field 1, 16 bytes
inline constexpr uint32_t kFileMd5Offset = 16;           // field 2, 16 bytes
inline constexpr uint32_t kFileBlake2Offset = 32;        // field 16, 32 bytes
inline constexpr uint32_t kFileStampOffset = 64;         // field 12, FILETIME
inline constexpr uint32_t kFileUnknownMarkOffset = 72;   // field 7, 1 byte
inline constexpr uint32_t kFileStatusOffset = 76;        // field 9
inline constexpr uint32_t kFileFlagsOffset = 80;         // field 10
inline constexpr uint32_t kFileClassOffset = 88;         // field 3
inline constexpr uint32_t kFileStateOffset = 92;         // field 4, 1 byte
inline constexpr uint32_t kFileDetectionOffset = 96;     // field 5
inline constexpr uint32_t kFileSecondValueOffset = 100;  // field 6
inline constexpr uint32_t kFileCreationOffset = 104;     // field 11, seconds since 1970
inline constexpr uint32_t kFileVerdictTimeOffset = 112;  // field 8, seconds since 1970
inline constexpr uint32_t kFileThirdValueOffset = 120;   // field 15
inline constexpr uint32_t kFileShortTextOffset = 124;    // field 13, 40 UTF-16 units
inline constexpr uint32_t kFilePathOffset = 204;         // field 17, 260 UTF-16 units
inline constexpr uint32_t kFileSha256Offset = 724;       // memory only, 32 bytes
inline constexpr uint32_t kFileShortTextUnits = 40;
inline constexpr uint32_t kFilePathUnits = 260;

// Path record image offsets.
inline constexpr uint32_t kPathKeyOffset = 0;          // field 14
inline constexpr uint32_t kPathCreationOffset = 8;     // field 11
inline constexpr uint32_t kPathStampOffset = 16;       // field 12
inline constexpr uint32_t kPathFlagsOffset = 24;       // field 10
inline constexpr uint32_t kPathMemoryOnlyOffset = 32;  // bytes 32 to 135: memory only
// The cached file hashes in the memory-only part: the hashes are valid for
// the file identity stored beside them.
inline constexpr uint32_t kPathMd5Offset = 32;           // 16 bytes
inline constexpr uint32_t kPathBlake2Offset = 48;        // 32 bytes
inline constexpr uint32_t kPathFileIdentityOffset = 80;  // 16 bytes
inline constexpr uint32_t kPathSha256Offset = 96;        // 32 bytes

// Data-control record image offsets.
inline constexpr uint32_t kDataControlKeyOffset = 0;        // field 14
inline constexpr uint32_t kDataControlPathOffset = 8;       // field 17, 261 UTF-16 units
inline constexpr uint32_t kDataControlFlagsOffset = 536;    // field 10 (high half stored)
inline constexpr uint32_t kDataControlMatchedOffset = 544;  // field 20
inline constexpr uint32_t kDataControlTextOffset = 552;     // field 19, 101 UTF-16 units
inline constexpr uint32_t kDataControlPathUnits = 261;
inline constexpr uint32_t kDataControlTextUnits = 101;
inline constexpr uint32_t kDataControlTextField = 19;

// Network-source and account record image offsets.
inline constexpr uint32_t kNetworkSourceKeyOffset = 0;         // field 14
inline constexpr uint32_t kNetworkSourceTimesOffset = 8;       // field 22, 50 u64
inline constexpr uint32_t kNetworkSourceTrackingOffset = 408;  // field 23
inline constexpr uint32_t kAccountKeyOffset = 0;               // field 14
inline constexpr uint32_t kAccountTimesOffset = 8;             // field 24, 25 u64
inline constexpr uint32_t kAccountNameOffset = 208;            // field 25, 16 UTF-16 units

// State record image offsets.
inline constexpr uint32_t kStateKeyOffset = 0;      // field 2, MD5
inline constexpr uint32_t kStateFlagsOffset = 16;   // field 26
inline constexpr uint32_t kStateStatusOffset = 24;  // field 9

// The descriptor tables, in the store's field order.
inline constexpr RecordFieldDescriptor kFileFields[] = {
    // clang-format off
    {1, 0, 16},  {2, 16, 16},   {16, 32, 32}, {12, 64, 8},  {7, 72, 1},    {9, 76, 4},
    {10, 80, 8}, {3, 88, 4},    {4, 92, 1},   {5, 96, 4},   {6, 100, 4},   {11, 104, 8},
    {8, 112, 8}, {15, 120, 4},  {13, 124, 80}, {17, 204, 520},
    // clang-format on
};
inline constexpr RecordFieldDescriptor kPathFields[] = {
    {14, 0, 8},
    {11, 8, 8},
    {12, 16, 8},
    {10, 24, 8},
};
inline constexpr RecordFieldDescriptor kDataControlFields[] = {
    {14, 0, 8}, {17, 8, 522}, {10, 536, 8}, {20, 544, 8}, {19, 552, 202},
};
inline constexpr RecordFieldDescriptor kNetworkSourceFields[] = {
    {14, 0, 8},
    {22, 8, 400},
    {23, 408, 8},
};
inline constexpr RecordFieldDescriptor kAccountFields[] = {
    {14, 0, 8},
    {24, 8, 200},
    {25, 208, 32},
};
inline constexpr RecordFieldDescriptor kStateFields[] = {
    {2, 0, 16},
    {26, 16, 8},
    {9, 24, 4},
};

// The stored form of a 64-bit flag word for a store table (bit 0x4 marks
// this encoding).
uint32_t EncodeStoredFlags(uint32_t storeTable, uint64_t flags);

struct DecodedFlags {
  uint64_t flags;
  bool modified;  // stored in the current encoding
};
// The flag word of a stored value; values written without bit 0x4 decode
// with the older, narrower masks.
DecodedFlags DecodeStoredFlags(uint32_t storeTable, uint32_t stored);

// Reads one field into image + descriptor offset. Field 10 of 8 bytes is read
// as its 4-byte stored form and decoded (0 when unreadable); answers whether
// it was stored in the current encoding. Other fields keep their zero bytes
// when unreadable and answer false.
bool ReadStoreField(AgentRecordStore& store, uint32_t id, uint32_t storeTable, std::span<uint8_t> image,
                    const RecordFieldDescriptor& field);

// Reads every field of `fields`; answers whether any flag word was stored in
// the current encoding (the record then counts as modified).
bool LoadRecordFromStore(AgentRecordStore& store, uint32_t id, uint32_t storeTable, std::span<uint8_t> image,
                         std::span<const RecordFieldDescriptor> fields);

// With releaseState 1 writes every field in descriptor order (the flag word
// encoded); then, for a stored record (id not 0), closes its use with the
// release state.
void SaveRecordToStore(AgentRecordStore& store, uint32_t id, uint32_t storeTable, uint32_t releaseState,
                       std::span<const uint8_t> image, std::span<const RecordFieldDescriptor> fields);
// The writing half alone: the record's use stays open.
void WriteRecordFieldsToStore(AgentRecordStore& store, uint32_t id, uint32_t storeTable, uint32_t releaseState,
                              std::span<const uint8_t> image, std::span<const RecordFieldDescriptor> fields);

// Little-endian access to image bytes.
inline uint64_t ImageU64(std::span<const uint8_t> image, uint32_t offset) {
  uint64_t value = 0;
  for (int index = 7; index >= 0; --index) value = value << 8 | image[offset + index];
  return value;
}
inline uint32_t ImageU32(std::span<const uint8_t> image, uint32_t offset) {
  return static_cast<uint32_t>(image[offset]) | static_cast<uint32_t>(image[offset + 1]) << 8 |
         static_cast<uint32_t>(image[offset + 2]) << 16 | static_cast<uint32_t>(image[offset + 3]) << 24;
}
inline void SetImageU64(std::span<uint8_t> image, uint32_t offset, uint64_t value) {
  for (int index = 0; index < 8; ++index) image[offset + index] = static_cast<uint8_t>(value >> (8 * index));
}
inline void SetImageU32(std::span<uint8_t> image, uint32_t offset, uint32_t value) {
  for (int index = 0; index < 4; ++index) image[offset + index] = static_cast<uint8_t>(value >> (8 * index));
}

}  // namespace Vexo::Controller
