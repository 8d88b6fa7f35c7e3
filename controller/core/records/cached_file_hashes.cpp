/*
 * Fills the caller's requested MD5, BLAKE2s and SHA-256 outputs from three sources in turn. The
 * first is the path's record, whose hashes count while its stored file identity matches the file's
 * current identity. The second is the record keyed by that identity, read under its field lock.
 * The third is one pass over the file's contents. Values from the later sources are written back
 * to the path record, and fresh hashes to the file record, before both records are released. The
 * function returns false only when every requested hash was supplied.
 */
#include "controller/core/records/cached_file_hashes.h"

#include <algorithm>
#include <array>
#include <span>

#include "controller/core/shared/core_trace.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/util/files/file_hashing.h"
#include "controller/util/files/native_file_utils.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

// The three hashes in the order they are asked for.
enum HashIndex : size_t { kMd5, kBlake2, kSha256, kHashCount };

// Ties one output buffer to its length and its offsets in the path and file record images; a null
// output means that hash is not wanted.
struct HashSlot {
  uint8_t* output;
  size_t size;
  uint32_t pathOffset;
  uint32_t fileOffset;
  const char* marker;
};

bool AllZero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

// Packs each uid word little-endian, four bytes per word; for example, word 0x04030201 gives bytes
// 01 02 03 04.
std::array<uint8_t, 16> IdentityBytes(const FileUid& uid) {
  std::array<uint8_t, 16> bytes{};
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) bytes[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  return bytes;
}

}  // namespace

bool ComputeFileHashes(RecordTableSet* tables, std::u16string_view path, uint8_t* md5, uint8_t* blake2s,
                       uint8_t* sha256, Os::HANDLE token, bool cacheOnly) {
  const HashSlot slots[kHashCount] = {
      {md5, 16, kPathMd5Offset, kFileMd5Offset, "[MD5]"},
      {blake2s, 32, kPathBlake2Offset, kFileBlake2Offset, "[Blake2]"},
      {sha256, 32, kPathSha256Offset, kFileSha256Offset, "[SHA256]"},
  };
  CoreTrace().Message(kCoreTraceHashCaches, Os::kTraceLevelVerbose, kCoreTraceFileHashes, "file hashes {}{}{} of {}",
                      md5 != nullptr ? slots[kMd5].marker : "", blake2s != nullptr ? slots[kBlake2].marker : "",
                      sha256 != nullptr ? slots[kSha256].marker : "", path);
  // Returns true with no output touched.
  if (path.empty() || (md5 == nullptr && blake2s == nullptr && sha256 == nullptr)) return true;

  bool found[kHashCount] = {};
  bool fromFileRecord[kHashCount] = {};
  // Reports whether any requested hash is still unfound.
  const auto missing = [&] {
    for (size_t index = 0; index < kHashCount; ++index) {
      if (slots[index].output != nullptr && !found[index]) return true;
    }
    return false;
  };

  // The path's record: its hashes hold while the file identity is the same.
  PathRecord* pathRecord = nullptr;
  bool haveIdentity = false;
  std::array<uint8_t, 16> identity{};
  if (tables != nullptr && tables->FindOrCreatePathRecordByText(path, &pathRecord, nullptr) >= 0 &&
      pathRecord != nullptr) {
    FileUid uid{};
    if (ComputeFileUid(token, path, uid) == 0) {
      haveIdentity = true;
      identity = IdentityBytes(uid);
      uint8_t* stored = pathRecord->image.data() + kPathFileIdentityOffset;
      if (std::equal(identity.begin(), identity.end(), stored)) {
        for (size_t index = 0; index < kHashCount; ++index) {
          const HashSlot& slot = slots[index];
          const uint8_t* cached = pathRecord->image.data() + slot.pathOffset;
          // An all-zero cached hash counts as absent.
          if (slot.output == nullptr || AllZero(cached, slot.size)) continue;
          std::copy_n(cached, slot.size, slot.output);
          found[index] = true;
        }
      } else {
        // The identity changed, so the new identity is stored and all three cached hashes are
        // zeroed, keeping the old file's values from being served.
        std::copy(identity.begin(), identity.end(), stored);
        for (const HashSlot& slot : slots) std::fill_n(pathRecord->image.data() + slot.pathOffset, slot.size, 0);
      }
    }
  }

  // The record of the file identity.
  FileRecord* fileRecord = nullptr;
  // Reached only when something is missing and an identity was computed, which also implies that
  // tables is non-null.
  if (missing() && haveIdentity &&
      (tables->FindOrCreateFileRecord(identity.data(), &fileRecord, 0, nullptr) < 0 || fileRecord == nullptr)) {
    fileRecord = nullptr;
  }
  if (fileRecord != nullptr) {
    // Other holders may be setting the record's hashes meanwhile.
    std::lock_guard hold(fileRecord->fieldLock);
    for (size_t index = 0; index < kHashCount; ++index) {
      const HashSlot& slot = slots[index];
      const uint8_t* cached = fileRecord->image.data() + slot.fileOffset;
      if (slot.output == nullptr || found[index] || AllZero(cached, slot.size)) continue;
      std::copy_n(cached, slot.size, slot.output);
      found[index] = fromFileRecord[index] = true;
    }
  }

  // Whatever is still missing comes from one pass over the file.
  bool given = !missing();
  bool hashed = false;
  // With cacheOnly, nothing is hashed, given stays false and the call returns true.
  if (!given && !cacheOnly) {
    uint8_t* wanted[kHashCount] = {};
    for (size_t index = 0; index < kHashCount; ++index) {
      if (slots[index].output == nullptr || found[index]) continue;
      wanted[index] = slots[index].output;
      // Outputs still to compute are zeroed; found ones stay null so the hash pass leaves them
      // alone.
      std::fill_n(wanted[index], slots[index].size, 0);
    }
    const Os::HANDLE file = OpenFileByNtPath(path, token);
    if (file != Os::INVALID_HANDLE_VALUE) {
      hashed = HashFileContents(file, wanted[kMd5], wanted[kBlake2], wanted[kSha256]);
      Os::CloseHandle(file);
    }
    // A failed open or hash pass leaves given false.
    given = hashed;
  }

  if (pathRecord != nullptr) {
    for (size_t index = 0; index < kHashCount; ++index) {
      const HashSlot& slot = slots[index];
      // After a hash pass, every requested output is copied into the path record; otherwise only
      // values taken from the file record are copied.
      if (slot.output == nullptr || !(hashed || fromFileRecord[index])) continue;
      std::copy_n(slot.output, slot.size, pathRecord->image.data() + slot.pathOffset);
    }
    ReleasePathRecord(pathRecord, kReleaseUnchanged);
  }
  if (fileRecord != nullptr) {
    if (hashed) {
      // Every requested output is stored, including any found in the path record.
      if (md5 != nullptr) SetFileRecordMd5(*fileRecord, md5);
      if (blake2s != nullptr) SetFileRecordBlake2(*fileRecord, blake2s);
      if (sha256 != nullptr) SetFileRecordAuxHash(*fileRecord, sha256);
      std::lock_guard hold(fileRecord->fieldLock);
      // The flag is set under the same lock the reads above use.
      fileRecord->modified = 1;
    }
    // The file record is released as modified only after a hash pass.
    ReleaseFileRecord(fileRecord, hashed ? kReleaseModified : kReleaseUnchanged);
  }
  return !given;
}

}  // namespace Vexo::Controller
