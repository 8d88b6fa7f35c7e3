// The six lookups of the record tables: a record found in memory, else in
// the agent's record store, else made; and the two lookups by path text.
#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "controller/core/shared/core_trace.h"
#include "controller/core/records/record_table.h"
#include "controller/util/text/text_encoding.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// Store versions an operation needs.
constexpr uint32_t kVersionNetworkSources = 8;
constexpr uint32_t kVersionAccounts = 9;
constexpr uint32_t kVersionStates = 10;

// The common find: a hit under the shared hold; a miss raises the hold to
// exclusive, looks again, asks the store (ask(id, found) -> status; not
// asked when it answers `kNotAsked`), makes the record and lowers the hold.
// The reference is taken under the shared hold, so no eviction can free the
// record before the caller has it.
struct FindAnswer {
  // Stays failed unless a record is handed out, so a bad_alloc return answers failure with *out
  // null.
  int32_t status = kStatusFailed;
  bool inMemory = false;
  // storeAsked is set once ask has run; storeFound holds the store's answer and is cleared when
  // ask fails.
  bool storeAsked = false;
  uint8_t storeFound = 0;
};

// The table lock is held across ask and make, so two callers cannot both make a record for one
// key. The second look after Upgrade catches an entry placed by another caller between the two
// looks.
template <typename Record, typename Key, typename Ask, typename Make>
FindAnswer FindRecord(RecordTable<Record, Key>& table, AgentRecordStore* store, const Key& key, uint8_t existingOnly,
                      bool memoryOnlyOnFailure, Record** out, Ask ask, Make make) {
  FindAnswer answer;
  *out = nullptr;
  SharedLock hold(*table.lock);
  Record* record = nullptr;
  // A slot holding a null pointer counts as a miss.
  if (auto hit = table.records.find(key); hit != table.records.end() && hit->second != nullptr) {
    record = hit->second;
    answer.inMemory = true;
  } else {
    hold.Upgrade();
    if (auto again = table.records.find(key); again != table.records.end() && again->second != nullptr) {
      record = again->second;
      answer.inMemory = true;
    } else {
      uint32_t id = 0;
      // ask fills id and storeFound; a negative status means there is no store record.
      const int32_t storeStatus = ask(id, answer.storeFound);
      answer.storeAsked = true;
      if (storeStatus < 0) {
        id = 0;
        answer.storeFound = 0;
        // Example: state lookups pass memoryOnlyOnFailure false, so any failed ask, including a
        // store that is too old, returns that failure. The other lookups, with existingOnly 0, go
        // on to make a memory-only record with id 0.
        if (existingOnly != 0 || !memoryOnlyOnFailure) {
          hold.Downgrade();
          answer.status = storeStatus;
          return answer;
        }
      }
      try {
        // make is told whether the store had the record, so it either loads the image from the
        // store or builds a fresh one.
        std::unique_ptr<Record> made = make(id, answer.storeFound != 0);
        made->storeId = id;
        made->table = &table;
        record = made.get();
        // try_emplace reuses a slot already holding null. The pointer is set only once the record
        // is fully made.
        const auto slot = table.records.try_emplace(key, nullptr).first;
        slot->second = made.release();
        // Placed receives the key as stored in the map (slot->first), not the caller's copy.
        table.Placed(*slot->second, slot->first);
        // count is republished with release order after each insert.
        table.count.store(table.records.size(), std::memory_order_release);
      } catch (const std::bad_alloc&) {
        // On allocation failure the store record opened by ask is closed unchanged.
        if (id != 0 && store != nullptr) store->StoreCloseRecord(id, kReleaseUnchanged);
        hold.Downgrade();
        return answer;
      }
    }
    hold.Downgrade();
  }
  record->referenceCount.fetch_add(1, std::memory_order_acq_rel);
  *out = record;
  answer.status = 0;
  return answer;
}

// Splits a 64-bit key for the store.
uint32_t Low(uint64_t key) { return static_cast<uint32_t>(key); }
uint32_t High(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

}  // namespace

int32_t RecordTableSet::FindOrCreateFileRecord(const uint8_t key[16], FileRecord** out, uint8_t existingOnly,
                                               uint8_t* found) {
  // found is cleared first, so every early return answers not found.
  if (found != nullptr) *found = 0;
  if (key == nullptr || out == nullptr) return kStatusFailed;
  Md5Key fileKey{};
  std::copy_n(key, 16, fileKey.begin());
  AgentRecordStore* store = Store();
  const FindAnswer answer = FindRecord(
      *m_files, store, fileKey, existingOnly, true, out,
      [&](uint32_t& id, uint8_t& storeFound) {
        // A missing store answers kStatusFailed. With existingOnly 0 that still leads to a
        // memory-only record.
        return store != nullptr ? store->StoreFindFile(fileKey.data(), &id, existingOnly, &storeFound) : kStatusFailed;
      },
      [&](uint32_t id, bool stored) {
        std::array<uint8_t, kFileImageSize> image{};
        uint8_t modified = 0;
        // A new record gets the key, the creation time in Unix seconds and flags 0x4004, the same
        // bits that decoding adds to a current file flag word.
        if (!stored) {
          std::copy(fileKey.begin(), fileKey.end(), image.begin() + kFileKeyOffset);
          SetImageU64(image, kFileCreationOffset, static_cast<uint64_t>(Os::SystemUnixTime()));
          SetImageU64(image, kFileFlagsOffset, 0x4004);
        } else {
          // modified is 1 when the stored flag word carried the current encoding.
          modified = LoadRecordFromStore(*store, id, kStoreTableFiles, image, kFileFields) ? 1 : 0;
        }
        return std::make_unique<FileRecord>(image, modified);
      });
  // Found means the record was already in memory or present in the store.
  bool isFound = answer.inMemory || (answer.storeAsked && answer.storeFound != 0);
  if (answer.status >= 0) {
    // Other holders may be setting the MD5 meanwhile.
    std::lock_guard hold((*out)->fieldLock);
    // A record whose MD5 bytes are all zero counts as not found, even when it was in memory or in
    // the store.
    if (AllZero(std::span<const uint8_t>((*out)->image).subspan(kFileMd5Offset, 16))) isFound = false;
  }
  if (found != nullptr) *found = answer.status >= 0 && isFound ? 1 : 0;
  return answer.status;
}

namespace {

// Path and data-control finds: found is true unless the store was asked.
uint8_t PathFound(const FindAnswer& answer) { return answer.storeAsked ? answer.storeFound : 1; }

}  // namespace

int32_t RecordTableSet::FindOrCreatePathRecord(PathRecord** out, uint8_t existingOnly, uint8_t* found, uint64_t key) {
  if (found != nullptr) *found = 0;
  if (out == nullptr) return kStatusFailed;
  AgentRecordStore* store = Store();
  const FindAnswer answer = FindRecord(
      *m_paths, store, key, existingOnly, true, out,
      [&](uint32_t& id, uint8_t& storeFound) {
        return store != nullptr ? store->StoreFindPath(Low(key), High(key), &id, existingOnly, &storeFound)
                                : kStatusFailed;
      },
      [&](uint32_t id, bool stored) {
        std::array<uint8_t, kPathImageSize> image{};
        if (!stored) {
          SetImageU64(image, kPathKeyOffset, key);
          SetImageU64(image, kPathCreationOffset, static_cast<uint64_t>(Os::SystemUnixTime()));
          // New path records start with only the encoding mark 0x4 in their flags.
          SetImageU64(image, kPathFlagsOffset, 0x4);
        } else {
          // The modified answer is not kept for paths.
          LoadRecordFromStore(*store, id, kStoreTablePaths, image, kPathFields);
        }
        return std::make_unique<PathRecord>(image);
      });
  // Example: a hit in memory answers found 1. A made record answers the store's answer, which is 0
  // after a failed ask.
  if (found != nullptr && answer.status >= 0) *found = PathFound(answer);
  return answer.status;
}

int32_t RecordTableSet::FindOrCreateDataControlRecord(DataControlRecord** out, uint8_t existingOnly, uint8_t* found,
                                                      uint64_t key) {
  if (found != nullptr) *found = 0;
  if (out == nullptr) return kStatusFailed;
  AgentRecordStore* store = Store();
  const FindAnswer answer = FindRecord(
      *m_dataControl, store, key, existingOnly, true, out,
      [&](uint32_t& id, uint8_t& storeFound) {
        return store != nullptr ? store->StoreFindDataControl(Low(key), High(key), &id, existingOnly, &storeFound)
                                : kStatusFailed;
      },
      [&](uint32_t id, bool stored) {
        std::array<uint8_t, kDataControlImageSize> image{};
        uint8_t modified = 0;
        if (!stored) {
          SetImageU64(image, kDataControlKeyOffset, key);
          SetImageU64(image, kDataControlFlagsOffset, 0x4);
        } else {
          modified = LoadRecordFromStore(*store, id, kStoreTableDataControl, image, kDataControlFields) ? 1 : 0;
        }
        return std::make_unique<DataControlRecord>(image, modified);
      });
  if (found != nullptr && answer.status >= 0) *found = PathFound(answer);
  return answer.status;
}

int32_t RecordTableSet::FindOrCreateNetworkSourceRecord(NetworkSourceRecord** out, uint8_t existingOnly, uint64_t key) {
  if (out == nullptr) return kStatusFailed;
  AgentRecordStore* store = Store();
  const uint32_t version = StoreVersion();
  return FindRecord(
             *m_networkSources, store, key, existingOnly, true, out,
             [&](uint32_t& id, uint8_t& storeFound) {
               // Stores below version 8 answer kRecordStatusStoreTooOld without being asked. With
               // existingOnly 0 a memory-only record is still made.
               if (version < kVersionNetworkSources) return kRecordStatusStoreTooOld;
               return store != nullptr
                          ? store->StoreFindNetworkSource(Low(key), High(key), &id, existingOnly, &storeFound)
                          : kStatusFailed;
             },
             [&](uint32_t id, bool stored) {
               std::array<uint8_t, kNetworkSourceImageSize> image{};
               if (!stored) {
                 SetImageU64(image, kNetworkSourceKeyOffset, key);
               } else {
                 LoadRecordFromStore(*store, id, kStoreTableNetworkSources, image, kNetworkSourceFields);
               }
               // Each record made here, whether loaded or new, also receives the current Unix
               // time.
               return std::make_unique<NetworkSourceRecord>(image, Os::SystemUnixTime());
             })
      .status;
}

int32_t RecordTableSet::FindOrCreateAccountRecord(AccountRecord** out, uint8_t existingOnly, uint64_t key) {
  if (out == nullptr) return kStatusFailed;
  AgentRecordStore* store = Store();
  const uint32_t version = StoreVersion();
  return FindRecord(
             *m_accounts, store, key, existingOnly, true, out,
             [&](uint32_t& id, uint8_t& storeFound) {
               // The same version gate applies at version 9, with the same memory-only fallback.
               if (version < kVersionAccounts) return kRecordStatusStoreTooOld;
               return store != nullptr ? store->StoreFindAccount(Low(key), High(key), &id, existingOnly, &storeFound)
                                       : kStatusFailed;
             },
             [&](uint32_t id, bool stored) {
               std::array<uint8_t, kAccountImageSize> image{};
               if (!stored) {
                 SetImageU64(image, kAccountKeyOffset, key);
               } else {
                 LoadRecordFromStore(*store, id, kStoreTableAccounts, image, kAccountFields);
               }
               return std::make_unique<AccountRecord>(image, Os::SystemUnixTime());
             })
      .status;
}

int32_t RecordTableSet::FindOrCreateStateRecord(const uint8_t key[16], StateRecord** out, uint8_t existingOnly) {
  if (key == nullptr || out == nullptr) return kStatusFailed;
  Md5Key md5{};
  std::copy_n(key, 16, md5.begin());
  AgentRecordStore* store = Store();
  const uint32_t version = StoreVersion();
  // memoryOnlyOnFailure is false here, so a failed or too-old store (below version 10) makes no
  // state record.
  return FindRecord(
             *m_states, store, md5, existingOnly, false, out,
             [&](uint32_t& id, uint8_t& storeFound) {
               if (version < kVersionStates) return kRecordStatusStoreTooOld;
               return store != nullptr ? store->StoreFindState(md5.data(), &id, existingOnly, &storeFound)
                                       : kStatusFailed;
             },
             [&](uint32_t id, bool stored) {
               std::array<uint8_t, kStateImageSize> image{};
               if (!stored) {
                 std::copy(md5.begin(), md5.end(), image.begin() + kStateKeyOffset);
               } else {
                 LoadRecordFromStore(*store, id, kStoreTableStates, image, kStateFields);
               }
               return std::make_unique<StateRecord>(image);
             })
      .status;
}

int32_t RecordTableSet::FindOrCreatePathRecordByText(std::u16string_view text, PathRecord** out, uint8_t* found) {
  if (found != nullptr) *found = 0;
  if (out != nullptr) *out = nullptr;
  // An empty text fails before any hashing; *out is already null.
  if (text.empty() || out == nullptr) return kStatusFailed;
  uint8_t wasFound = 0;
  // existingOnly is 0, so a record is made when none exists, keyed by the hash of the text.
  const int32_t status = FindOrCreatePathRecord(out, 0, &wasFound, HashPathKey(text));
  if (status >= 0 && wasFound == 0) {
    uint64_t flags = ImageU64((*out)->image, kPathFlagsOffset);
    // A record that was not found gets kFlagUnknown, unless it already carries kFlagUnknown or
    // kFlagKnown.
    if ((flags & kFlagUnknown) == 0 && (flags & kFlagKnown) == 0) {
      flags |= kFlagUnknown;
      SetImageU64((*out)->image, kPathFlagsOffset, flags);
    }
  }
  if (found != nullptr) *found = wasFound;
  return status;
}

int32_t RecordTableSet::FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** out, uint8_t* found,
                                                     uint8_t existingOnly) {
  if (out == nullptr) return kStatusFailed;
  const uint64_t key = HashPathKey(path);
  uint8_t wasFound = 0;
  const int32_t status = FindOrCreateDataControlRecord(out, existingOnly, &wasFound, key);
  // The path is written only into a newly made record. With existingOnly 1 no record is made, so
  // there is nothing to write.
  if (status >= 0 && wasFound == 0 && existingOnly == 0) TrackedRecord::SetPath(**out, path);
  if (found != nullptr) *found = wasFound;
  // The status is traced as unsigned hex, so a failure shows its full 32-bit pattern.
  CoreTrace().Message(kCoreTraceAgentStore, Os::kTraceLevelVerbose, kCoreTraceRecordTables,
                      "data-control record {} of a path: {}", Os::Hex(key), Os::Hex(static_cast<uint32_t>(status)));
  return status;
}

}  // namespace Vexo::Controller
