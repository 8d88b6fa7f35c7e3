/*
 * Keeps in-memory caches of agent-store records in six tables (files, paths, data control, network
 * sources, accounts, states), each a std::map from key to record guarded by a sync element held
 * shared for hits and exclusive for changes. A find hands out a referenced record, made from the
 * store's fields or from a fresh image on a miss; a release drops the reference, and when a count
 * reaches 0 the record joins its table's unreferenced list, which eviction walks once the table
 * holds more than kRecordTableLimit, writing each record back before it goes. A detached bit in
 * the reference count lets a purge take a still-held record out of its table and leave the
 * write-back (when pendingStore is set) and the delete to the last release. Setters change a
 * record's byte image and set its modified marker; data-control records also build a text field
 * from an attached block.
 */
#include "controller/core/record_tables.h"

#include <algorithm>
#include <new>

#include "controller/core/core_trace.h"
#include "controller/util/text/text_encoding.h"
#include "framework/config_manager.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// The top bit of referenceCount marks a record its table no longer holds; the low 31 bits are the
// count. A detached record with two holders reads 0x80000002, and the release that leaves exactly
// 0x80000000 frees it.
constexpr uint32_t kDetachedBit = 0x80000000u;
constexpr uint32_t kCountMask = ~kDetachedBit;

// Every failing path of this file answers this status unless a store call gave its own.
constexpr int32_t kStatusFailed = kRecordStatusFailed;

// Store versions an operation needs.
constexpr uint32_t kVersionEnumerate = 2;
// Below the version an operation needs, the operation answers kRecordStatusStoreTooOld without
// calling the store.
constexpr uint32_t kVersionClearTable = 7;
constexpr uint32_t kVersionNetworkSources = 8;
constexpr uint32_t kVersionAccounts = 9;
constexpr uint32_t kVersionStates = 10;

// Once a file's status is kFileFinalStatus, SetFileRecordStatus refuses any later change, and
// reaching it also sets kFlagFinalStatus in the file's flags.
constexpr uint32_t kFileFinalStatus = 4;
constexpr uint32_t kFlagFinalStatus = 0x10000000;
// kFlagKnown and kFlagUnknown are kept apart by ApplyFlagRule: setting kFlagKnown clears
// kFlagUnknown.
constexpr uint64_t kFlagKnown = 0x4000;
constexpr uint64_t kFlagUnknown = 0x8000;

template <typename Image>
void CopyImage(Image& image, std::span<const uint8_t> from) {
  // Copies at most the image's size; a shorter source leaves the rest of the image untouched, a
  // longer one is cut.
  std::copy_n(from.begin(), std::min(from.size(), image.size()), image.begin());
}

inline bool AllZero(std::span<const uint8_t> bytes) {
  // An empty span counts as all zero.
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// The flag rule on a 64-bit word; answers false when every bit was set.
bool ApplyFlagRule(uint64_t& word, uint64_t mask) {
  // All bits already set: false, so callers leave modified alone. Setting exactly kFlagKnown on
  // 0x8004 gives 0x4004; asking for exactly kFlagUnknown on 0x4004 changes nothing yet answers
  // true; any other mask, including one that holds both bits, is ORed in as it is.
  if ((word & mask) == mask) return false;
  if (mask == kFlagKnown) {
    word = (word & ~kFlagUnknown) | kFlagKnown;
  } else if (mask == kFlagUnknown && (word & kFlagKnown) != 0) {
    // 0x8000 is never set while 0x4000 is.
  } else {
    word |= mask;
  }
  return true;
}

// Per-kind facts of the tables: the store table and the field layout.
template <typename Record>
struct RecordLayout;
// Each specialization names the store table and field descriptors that write-back, field writes
// and stored visits pass to the store for that record kind.
template <>
struct RecordLayout<FileRecord> {
  static constexpr uint32_t kStoreTable = kStoreTableFiles;
  static constexpr std::span<const RecordFieldDescriptor> Fields() { return kFileFields; }
};
template <>
struct RecordLayout<PathRecord> {
  static constexpr uint32_t kStoreTable = kStoreTablePaths;
  static constexpr std::span<const RecordFieldDescriptor> Fields() { return kPathFields; }
};
template <>
struct RecordLayout<DataControlRecord> {
  static constexpr uint32_t kStoreTable = kStoreTableDataControl;
  static constexpr std::span<const RecordFieldDescriptor> Fields() { return kDataControlFields; }
};
template <>
struct RecordLayout<NetworkSourceRecord> {
  static constexpr uint32_t kStoreTable = kStoreTableNetworkSources;
  static constexpr std::span<const RecordFieldDescriptor> Fields() { return kNetworkSourceFields; }
};
template <>
struct RecordLayout<AccountRecord> {
  static constexpr uint32_t kStoreTable = kStoreTableAccounts;
  static constexpr std::span<const RecordFieldDescriptor> Fields() { return kAccountFields; }
};
template <>
struct RecordLayout<StateRecord> {
  static constexpr uint32_t kStoreTable = kStoreTableStates;
  static constexpr std::span<const RecordFieldDescriptor> Fields() { return kStateFields; }
};

// The image as stored: the attempt window goes into its times field, image
// and window copied under the record's field lock (a file record's image
// under its own).
template <typename Record>
auto StoredImage(Record& record) {
  // File records copy their image under fieldLock; their attempt windows, if any, are not stored.
  if constexpr (std::is_same_v<Record, FileRecord>) {
    std::lock_guard hold(record.fieldLock);
    return record.image;
  } else if constexpr (std::is_same_v<Record, NetworkSourceRecord> || std::is_same_v<Record, AccountRecord>) {
    // The window is written into the copy's times slice (400 bytes for network sources, 200 for
    // accounts), so the record's own image keeps what it was loaded with.
    std::lock_guard hold(record.fieldLock);
    auto copy = record.image;
    if constexpr (std::is_same_v<Record, NetworkSourceRecord>) {
      record.window.StoreAttempts(std::span<uint8_t>(copy).subspan(kNetworkSourceTimesOffset, 400));
    } else {
      record.window.StoreAttempts(std::span<uint8_t>(copy).subspan(kAccountTimesOffset, 200));
    }
    return copy;
  } else {
    // The other kinds copy without a lock.
    return record.image;
  }
}

template <typename Record>
void WriteRecordBack(AgentRecordStore* store, Record& record) {
  // storeId 0 marks a record with no store row (a failed store ask made it memory-only), so
  // nothing is written.
  if (record.storeId == 0 || store == nullptr) return;
  const auto image = StoredImage(record);
  SaveRecordToStore(*store, record.storeId, RecordLayout<Record>::kStoreTable, record.ReleaseState(), image,
                    RecordLayout<Record>::Fields());
}

// The fields of a record as they are now, its use left open for the
// write-back of its last release.
template <typename Record>
void WriteRecordFields(AgentRecordStore* store, Record& record) {
  // Same guard and image as WriteRecordBack; only the store call differs.
  if (record.storeId == 0 || store == nullptr) return;
  const auto image = StoredImage(record);
  WriteRecordFieldsToStore(*store, record.storeId, RecordLayout<Record>::kStoreTable, record.ReleaseState(), image,
                           RecordLayout<Record>::Fields());
}

// Frees a record no holder references, or marks a referenced one detached
// so that its last release frees it.
template <typename Record>
void FreeOrDetach(Record* record) {
  // The bit is set atomically with reading the count, so a release racing with this either sees
  // the bit and frees the record itself, or has already dropped its reference and the record is
  // deleted here.
  const uint32_t prior = record->referenceCount.fetch_or(kDetachedBit, std::memory_order_acq_rel);
  if ((prior & kCountMask) == 0) delete record;
}

// The end of a detached record: the write-back a flush left to its last
// release, then the record goes.
template <typename Record>
void FreeDetached(Record* record) {
  // pendingStore is set only by a purge with heldLater; without it the last release just deletes.
  if (record->pendingStore != nullptr) WriteRecordBack(record->pendingStore, *record);
  delete record;
}

template <typename Record>
void ReleaseRecord(Record* record, uint32_t newState) {
  // Releasing null does nothing.
  if (record == nullptr) return;
  if (newState != kReleaseUnchanged) {
    uint32_t current = record->releaseState.load(std::memory_order_acquire);
    // The loop puts newState in place unless the state is kReleaseRemoved, which no later release
    // changes; a failed exchange reloads current and tries again.
    while (current != kReleaseRemoved &&
           !record->releaseState.compare_exchange_weak(current, newState, std::memory_order_acq_rel)) {
    }
  }
  // A record with no table is freed by its last release here, without the unreferenced list.
  RecordTableBase* table = record->table;
  uint32_t current = record->referenceCount.load(std::memory_order_acquire);
  for (;;) {
    if (table == nullptr || (current & kDetachedBit) != 0) {
      // A record no table holds: the last release frees it.
      const uint32_t after = record->referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (after == kDetachedBit) FreeDetached(record);
      return;
    }
    // A count of 1 (or less) means this may be the last reference, which only the table may take
    // to 0.
    if ((current & kCountMask) <= 1) break;
    // Not the last reference: nothing else to do.
    if (record->referenceCount.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return;
  }
  // The last reference (as far as this thread saw): the table takes the
  // count to 0 under its idle lock, so that no eviction frees the record
  // between its count reaching 0 and its joining the unreferenced list.
  if (table->ReleaseLastReference(*record)) FreeDetached(record);
}

}  // namespace

// The detached bit is masked off: a detached record with one holder answers 1.
uint32_t RecordHeader::References() const { return referenceCount.load(std::memory_order_acquire) & kCountMask; }

// The modified byte comes from the store's load answer, or 0 for a fresh or visited record.
FileRecord::FileRecord(std::span<const uint8_t> from, uint8_t modifiedByte) : modified(modifiedByte) {
  CopyImage(image, from);
}
PathRecord::PathRecord(std::span<const uint8_t> from) { CopyImage(image, from); }
DataControlRecord::DataControlRecord(std::span<const uint8_t> from, uint8_t modifiedByte) : modified(modifiedByte) {
  CopyImage(image, from);
}
NetworkSourceRecord::NetworkSourceRecord(std::span<const uint8_t> from, int64_t now) {
  CopyImage(image, from);
  // The attempt window is rebuilt from the image's 400-byte times slice as of `now`; StoredImage
  // writes it back to the same slice.
  window.LoadAttempts(std::span<const uint8_t>(image).subspan(kNetworkSourceTimesOffset, 400), now);
}
AccountRecord::AccountRecord(std::span<const uint8_t> from, int64_t now) {
  CopyImage(image, from);
  // Same as the network source, with the account's 200-byte times slice.
  window.LoadAttempts(std::span<const uint8_t>(image).subspan(kAccountTimesOffset, 200), now);
}
StateRecord::StateRecord(std::span<const uint8_t> from) { CopyImage(image, from); }

// One table: its records by key, their number, its sync element and the
// list of its records whose count went to 0, oldest first.
template <typename Record, typename Key>
class RecordTable final : public RecordTableBase {
 public:
  // m_agent gives eviction its store; lock is the sync element finds hold shared and changes hold
  // exclusive.
  RecordTable(const AgentInterfaceTable* agent, std::unique_ptr<CSyncElement> lock)
      : m_agent(agent), lock(std::move(lock)) {}
  ~RecordTable() override = default;

  // Every record written back (with all, whatever its count) and let go;
  // without all only those no holder references. With heldLater a held
  // record's fields are written as they are now (a find meanwhile loads
  // them) and its last release writes it back again and closes it, so that
  // nothing its holders change meanwhile is lost. The caller holds `lock`
  // exclusively (or is the destruction).
  void Purge(AgentRecordStore* store, bool all, bool heldLater = false) {
    // Without all, only records on the unreferenced list that still have a count of 0 are written
    // and let go.
    if (!all) {
      PurgeUnreferenced(store);
      return;
    }
    // Under the idle lock and the exclusive hold no count reaches 0 or
    // leaves it: a held record stays held until it is detached.
    std::lock_guard idle(m_idleLock);
    // Every record goes whatever its count, so the list is emptied rather than walked.
    ForgetIdleList();
    for (auto& [key, record] : records) {
      if (record == nullptr) continue;
      // A held record's fields go out now and its pendingStore makes the last release write it
      // back again through FreeDetached.
      if (heldLater && record->References() != 0) {
        WriteRecordFields(store, *record);
        record->pendingStore = store;
      } else {
        WriteBack(store, *record);
      }
      // An unreferenced record is deleted here; a held one is detached and outlives the table's
      // map.
      FreeOrDetach(record);
    }
    records.clear();
    // count mirrors records.size() for readers that take no lock.
    count.store(0, std::memory_order_release);
  }

  // Lets every record go without writing it.
  void DropAll() {
    // No write-back and no pendingStore, so a held record's last release deletes it without
    // writing, unless an earlier purge had set pendingStore.
    std::lock_guard idle(m_idleLock);
    ForgetIdleList();
    for (auto& [key, record] : records) {
      if (record != nullptr) FreeOrDetach(record);
    }
    records.clear();
    count.store(0, std::memory_order_release);
  }

  // The decrement happens under the idle lock so the record is linked in the same step its count
  // reaches 0. A find that took a reference since the caller's look leaves a non-zero count and
  // nothing to do.
  bool ReleaseLastReference(RecordHeader& header) override {
    {
      std::lock_guard idle(m_idleLock);
      const uint32_t after = header.referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (after == kDetachedBit) return true;
      if (after != 0) return false;
      // Linked at the tail, so the list runs from the oldest count to reach 0.
      Link(header);
    }
    // Eviction runs after the idle lock is let go, since the purge it may start takes that
    // std::mutex again.
    EvictAfterRelease();
    return false;
  }

  // A release brought a count to 0: above the limit, the unreferenced
  // records are written back and let go.
  void EvictAfterRelease() {
    // A lock-free look at count spares the exclusive hold below the limit; records.size() is
    // checked again under the hold because another release may have evicted first.
    if (count.load(std::memory_order_acquire) <= kRecordTableLimit) return;
    // Any std::exception thrown while locking or purging is traced and kept from reaching the
    // releasing caller.
    try {
      ExclusiveLock hold(*lock);
      if (records.size() > kRecordTableLimit) Purge(m_agent != nullptr ? m_agent->recordStore : nullptr, false);
    } catch (const std::exception& error) {
      TraceCaughtException("record table eviction", error.what());
    }
  }

  static void WriteBack(AgentRecordStore* store, Record& record) { WriteRecordBack(store, record); }

  // The record just put at `key` (under the exclusive hold) learns where the
  // table keeps its key.
  void Placed(Record& record, const Key& key) { record.tableKey = &key; }

  const AgentInterfaceTable* m_agent;
  std::unique_ptr<CSyncElement> lock;
  // A key may map to null; every reader skips it and a find fills it.
  std::map<Key, Record*> records;
  // Set after each insertion, purge and eviction; RecordCount and the eviction check read it
  // without the table lock.
  std::atomic<size_t> count{0};

 private:
  // The records whose count is 0 are exactly those on the unreferenced list
  // (a record found again stays listed until the next eviction looks at
  // it), so an eviction costs what it lets go, not the table's size. They go
  // in key order, as a walk of the table would write them.
  void PurgeUnreferenced(AgentRecordStore* store) {
    // Records to free are gathered under the idle lock, then written and erased outside it, still
    // under the caller's exclusive hold.
    std::vector<Record*> going;
    {
      std::lock_guard idle(m_idleLock);
      for (RecordHeader* header = m_idleFirst; header != nullptr;) {
        RecordHeader* next = header->idleNext;
        // Every listed record is unlinked, even one found again; Link puts it back when its count
        // next reaches 0.
        Unlink(*header);
        // With the exclusive hold no find can take a reference meanwhile.
        if (header->References() == 0) going.push_back(static_cast<Record*>(header));
        header = next;
      }
    }
    // Sorting by the key each record points to gives the same write order as a walk of the map.
    std::sort(going.begin(), going.end(), [](const Record* left, const Record* right) {
      return *static_cast<const Key*>(left->tableKey) < *static_cast<const Key*>(right->tableKey);
    });
    for (Record* record : going) {
      WriteBack(store, *record);
      // The record is erased from the map before FreeOrDetach, which deletes it here since its
      // count is 0.
      records.erase(*static_cast<const Key*>(record->tableKey));
      FreeOrDetach(record);
    }
    count.store(records.size(), std::memory_order_release);
  }

  // The idle lock is held.
  void Link(RecordHeader& header) {
    // Already linked: the record keeps its older place, so a record released again is evicted as
    // soon as it first became idle.
    if (header.idleLinked) return;
    header.idleLinked = true;
    header.idleNext = nullptr;
    header.idlePrevious = m_idleLast;
    if (m_idleLast != nullptr) {
      m_idleLast->idleNext = &header;
    } else {
      m_idleFirst = &header;
    }
    m_idleLast = &header;
  }
  void Unlink(RecordHeader& header) {
    // Unlinking an unlinked record does nothing; otherwise its neighbours, or the list's ends,
    // take over its links.
    if (!header.idleLinked) return;
    if (header.idlePrevious != nullptr) {
      header.idlePrevious->idleNext = header.idleNext;
    } else {
      m_idleFirst = header.idleNext;
    }
    if (header.idleNext != nullptr) {
      header.idleNext->idlePrevious = header.idlePrevious;
    } else {
      m_idleLast = header.idlePrevious;
    }
    header.idlePrevious = header.idleNext = nullptr;
    header.idleLinked = false;
  }
  void ForgetIdleList() {
    while (m_idleFirst != nullptr) Unlink(*m_idleFirst);
  }

  std::mutex m_idleLock;  // guards the list and the records' links
  RecordHeader* m_idleFirst = nullptr;
  RecordHeader* m_idleLast = nullptr;
};

namespace {

// The common find: a hit under the shared hold; a miss raises the hold to
// exclusive, looks again, asks the store (ask(id, found) -> status; not
// asked when it answers `kNotAsked`), makes the record and lowers the hold.
// The reference is taken under the shared hold, so no eviction can free the
// record before the caller has it.
struct FindAnswer {
  // The default stays failed on the bad_alloc path, where no record is handed out.
  int32_t status = kStatusFailed;
  bool inMemory = false;
  bool storeAsked = false;
  // The store's found answer, kept 0 when the store was not asked or failed.
  uint8_t storeFound = 0;
};

template <typename Record, typename Key, typename Ask, typename Make>
FindAnswer FindRecord(RecordTable<Record, Key>& table, AgentRecordStore* store, const Key& key,
                      uint8_t existingOnly, bool memoryOnlyOnFailure, Record** out, Ask ask, Make make) {
  FindAnswer answer;
  *out = nullptr;
  // A hit needs only the shared hold; the reference taken below keeps the record from eviction
  // once the hold ends.
  SharedLock hold(*table.lock);
  Record* record = nullptr;
  if (auto hit = table.records.find(key); hit != table.records.end() && hit->second != nullptr) {
    record = hit->second;
    answer.inMemory = true;
  } else {
    // Another thread may have inserted the key between the shared look and the exclusive hold, so
    // the map is searched again.
    hold.Upgrade();
    if (auto again = table.records.find(key); again != table.records.end() && again->second != nullptr) {
      record = again->second;
      answer.inMemory = true;
    } else {
      uint32_t id = 0;
      const int32_t storeStatus = ask(id, answer.storeFound);
      answer.storeAsked = true;
      // A failed ask drops id and found. With existingOnly or without memoryOnlyOnFailure the
      // failure is answered with no record; otherwise a fresh record with storeId 0 is made, which
      // write-backs skip.
      if (storeStatus < 0) {
        id = 0;
        answer.storeFound = 0;
        if (existingOnly != 0 || !memoryOnlyOnFailure) {
          hold.Downgrade();
          answer.status = storeStatus;
          return answer;
        }
      }
      try {
        // make gets whether the store holds the record, so it loads the stored fields or builds a
        // fresh image.
        std::unique_ptr<Record> made = make(id, answer.storeFound != 0);
        made->storeId = id;
        made->table = &table;
        record = made.get();
        // try_emplace inserts null first; if it throws bad_alloc, made still owns the record and
        // frees it.
        const auto slot = table.records.try_emplace(key, nullptr).first;
        slot->second = made.release();
        table.Placed(*slot->second, slot->first);
        table.count.store(table.records.size(), std::memory_order_release);
      } catch (const std::bad_alloc&) {
        // The store record the ask opened is closed again so nothing stays held by a record that
        // was never kept.
        if (id != 0 && store != nullptr) store->StoreCloseRecord(id, kReleaseUnchanged);
        hold.Downgrade();
        return answer;
      }
    }
    hold.Downgrade();
  }
  // The reference is taken after the downgrade but still under the shared hold, which keeps the
  // exclusive eviction out.
  record->referenceCount.fetch_add(1, std::memory_order_acq_rel);
  *out = record;
  answer.status = 0;
  return answer;
}

// Splits a 64-bit key for the store.
uint32_t Low(uint64_t key) { return static_cast<uint32_t>(key); }
// Key 0x0000000500000007 splits into Low 7 and High 5.
uint32_t High(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

}  // namespace

// Each allocation is nothrow; a failed one traces and answers null, and the destructor of the
// partly made set purges only the tables that exist.
std::unique_ptr<RecordTableSet> RecordTableSet::Create(const AgentInterfaceTable* agent) {
  std::unique_ptr<RecordTableSet> set(new (std::nothrow) RecordTableSet(agent));
  if (set == nullptr) return nullptr;
  auto make = [&set](auto& table) {
    using Table = typename std::remove_reference_t<decltype(table)>::element_type;
    std::unique_ptr<CSyncElement> lock(new (std::nothrow) CSyncElement());
    if (lock == nullptr) return false;
    table.reset(new (std::nothrow) Table(set->m_agent, std::move(lock)));
    return table != nullptr;
  };
  if (!make(set->m_files) || !make(set->m_paths) || !make(set->m_dataControl) || !make(set->m_networkSources) ||
      !make(set->m_accounts) || !make(set->m_states)) {
    CoreTrace().Message(kCoreTraceLifecycle, Os::kTraceLevelError, kCoreTraceObjectMissing,
                        "record tables: a table or its sync element could not be made");
    return nullptr;
  }
  return set;
}

RecordTableSet::RecordTableSet(const AgentInterfaceTable* agent) : m_agent(agent) {}

RecordTableSet::~RecordTableSet() {
  // Every record still in memory is written back before the tables go.
  PurgeAllRecordTables();
}

// Without an agent the store is null and the version 0, so store calls answer failed and
// version-gated ones too old.
AgentRecordStore* RecordTableSet::Store() const { return m_agent != nullptr ? m_agent->recordStore : nullptr; }
uint32_t RecordTableSet::StoreVersion() const { return m_agent != nullptr ? m_agent->recordStoreVersion : 0; }

int32_t RecordTableSet::FindOrCreateFileRecord(const uint8_t key[16], FileRecord** out, uint8_t existingOnly,
                                               uint8_t* found) {
  if (found != nullptr) *found = 0;
  if (key == nullptr || out == nullptr) return kStatusFailed;
  Md5Key fileKey{};
  std::copy_n(key, 16, fileKey.begin());
  AgentRecordStore* store = Store();
  const FindAnswer answer = FindRecord(
      *m_files, store, fileKey, existingOnly, true, out,
      [&](uint32_t& id, uint8_t& storeFound) {
        // Without a store the ask fails, and with memoryOnlyOnFailure true a memory-only record is
        // made unless existingOnly.
        return store != nullptr ? store->StoreFindFile(fileKey.data(), &id, existingOnly, &storeFound) : kStatusFailed;
      },
      [&](uint32_t id, bool stored) {
        std::array<uint8_t, kFileImageSize> image{};
        uint8_t modified = 0;
        if (!stored) {
          std::copy(fileKey.begin(), fileKey.end(), image.begin() + kFileKeyOffset);
          // A fresh file record gets its key, the current Unix time as creation and initial flags;
          // it is not marked modified.
          SetImageU64(image, kFileCreationOffset, static_cast<uint64_t>(Os::SystemUnixTime()));
          SetImageU64(image, kFileFlagsOffset, 0x4004);
        } else {
          // A stored record's modified byte is the load's answer.
          modified = LoadRecordFromStore(*store, id, kStoreTableFiles, image, kFileFields) ? 1 : 0;
        }
        return std::make_unique<FileRecord>(image, modified);
      });
  // Found means in memory, or the store found it when asked.
  bool isFound = answer.inMemory || (answer.storeAsked && answer.storeFound != 0);
  if (answer.status >= 0) {
    // Other holders may be setting the MD5 meanwhile.
    std::lock_guard hold((*out)->fieldLock);
    // A record whose MD5 field is all zero reports not found even when it exists; the field lock
    // is held because other holders may be writing the MD5.
    if (AllZero(std::span<const uint8_t>((*out)->image).subspan(kFileMd5Offset, 16))) isFound = false;
  }
  // On failure found stays 0.
  if (found != nullptr) *found = answer.status >= 0 && isFound ? 1 : 0;
  return answer.status;
}

namespace {

// Path and data-control finds: found is true unless the store was asked.
uint8_t PathFound(const FindAnswer& answer) { return answer.storeAsked ? answer.storeFound : 1; }

}  // namespace

int32_t RecordTableSet::FindOrCreatePathRecord(PathRecord** out, uint8_t existingOnly, uint8_t* found, uint64_t key) {
  if (found != nullptr) *found = 0;
  // found is written only on success; a failure leaves the 0 set above.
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
          // A fresh path record gets its key, creation time and flags 0x4, with neither kFlagKnown
          // nor kFlagUnknown set.
          SetImageU64(image, kPathFlagsOffset, 0x4);
        } else {
          // The modified answer is not kept for paths.
          LoadRecordFromStore(*store, id, kStoreTablePaths, image, kPathFields);
        }
        return std::make_unique<PathRecord>(image);
      });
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
          // As for files, a stored record's modified byte is the load's answer; a fresh one has no
          // creation time.
          modified = LoadRecordFromStore(*store, id, kStoreTableDataControl, image, kDataControlFields) ? 1 : 0;
        }
        return std::make_unique<DataControlRecord>(image, modified);
      });
  if (found != nullptr && answer.status >= 0) *found = PathFound(answer);
  return answer.status;
}

int32_t RecordTableSet::FindOrCreateNetworkSourceRecord(NetworkSourceRecord** out, uint8_t existingOnly,
                                                        uint64_t key) {
  if (out == nullptr) return kStatusFailed;
  AgentRecordStore* store = Store();
  const uint32_t version = StoreVersion();
  return FindRecord(
             *m_networkSources, store, key, existingOnly, true, out,
             [&](uint32_t& id, uint8_t& storeFound) {
               // The version is checked only on a miss, so records already in memory are found on
               // any store version.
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
               // The attempt window is loaded as of the current time.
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

// Unlike the other kinds, memoryOnlyOnFailure is false, so any failed ask answers its status with
// no record.
int32_t RecordTableSet::FindOrCreateStateRecord(const uint8_t key[16], StateRecord** out, uint8_t existingOnly) {
  if (key == nullptr || out == nullptr) return kStatusFailed;
  Md5Key md5{};
  std::copy_n(key, 16, md5.begin());
  AgentRecordStore* store = Store();
  const uint32_t version = StoreVersion();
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
  // out is cleared even when text is empty, so a caller never sees a stale pointer.
  if (out != nullptr) *out = nullptr;
  if (text.empty() || out == nullptr) return kStatusFailed;
  uint8_t wasFound = 0;
  // existingOnly 0: a record is always made, from the store or fresh.
  const int32_t status = FindOrCreatePathRecord(out, 0, &wasFound, HashPathKey(text));
  if (status >= 0 && wasFound == 0) {
    uint64_t flags = ImageU64((*out)->image, kPathFlagsOffset);
    // A record not found that has neither flag gets kFlagUnknown: a fresh image's 0x4 becomes
    // 0x8004. A record already carrying either flag keeps it.
    if ((flags & kFlagUnknown) == 0 && (flags & kFlagKnown) == 0) {
      flags |= kFlagUnknown;
      SetImageU64((*out)->image, kPathFlagsOffset, flags);
    }
  }
  if (found != nullptr) *found = wasFound;
  return status;
}

int32_t RecordTableSet::FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** out,
                                                     uint8_t* found, uint8_t existingOnly) {
  if (out == nullptr) return kStatusFailed;
  const uint64_t key = HashPathKey(path);
  uint8_t wasFound = 0;
  const int32_t status = FindOrCreateDataControlRecord(out, existingOnly, &wasFound, key);
  // The path text is written only into a record this call made, never one found.
  if (status >= 0 && wasFound == 0 && existingOnly == 0) TrackedRecord::SetPath(**out, path);
  if (found != nullptr) *found = wasFound;
  // The key and status are traced in hex whatever the outcome.
  CoreTrace().Message(kCoreTraceAgentStore, Os::kTraceLevelVerbose, kCoreTraceRecordTables,
                      "data-control record {} of a path: {}", Os::Hex(key), Os::Hex(static_cast<uint32_t>(status)));
  return status;
}

void RecordTableSet::PurgeAllRecordTables() {
  AgentRecordStore* store = Store();
  // Each table is purged under its own exclusive hold, one after another, writing back every
  // record whatever its count.
  auto purge = [store](auto& table) {
    if (table == nullptr) return;
    ExclusiveLock hold(*table->lock);
    table->Purge(store, true);
  };
  purge(m_files);
  purge(m_paths);
  purge(m_dataControl);
  purge(m_networkSources);
  purge(m_accounts);
  purge(m_states);
}

void RecordTableSet::FlushNetworkSourceRecords() {
  ExclusiveLock hold(*m_networkSources->lock);
  // heldLater keeps a held record's changes: its fields are written now and again at its last
  // release.
  m_networkSources->Purge(Store(), true, true);
}

void RecordTableSet::FlushAccountRecords() {
  ExclusiveLock hold(*m_accounts->lock);
  m_accounts->Purge(Store(), true, true);
}

namespace {

// A stored record of a visit, made from its fields, belonging to no table.
template <typename Record, typename Visitor>
struct StoredVisit {
  // The store and visitor a store enumeration hands back to VisitStoredRecord through its context
  // pointer.
  AgentRecordStore* store;
  const Visitor* visitor;
};

template <typename Record, typename Visitor>
int32_t VisitStoredRecord(uint32_t id, void* context) {
  auto* visit = static_cast<StoredVisit<Record, Visitor>*>(context);
  try {
    // The record is built from the store's fields and belongs to no table; it is freed when the
    // visit of that id ends, so the visitor must not keep it.
    decltype(Record::image) image{};
    LoadRecordFromStore(*visit->store, id, RecordLayout<Record>::kStoreTable, image, RecordLayout<Record>::Fields());
    std::unique_ptr<Record> record;
    // Data-control records take a modified byte; the other visited kinds take the current time for
    // their attempt window.
    if constexpr (std::is_same_v<Record, DataControlRecord>) {
      record = std::make_unique<Record>(image, 0);
    } else {
      record = std::make_unique<Record>(image, Os::SystemUnixTime());
    }
    record->storeId = id;
    // The visitor's answer goes back to the store's enumeration.
    return (*visit->visitor)(*record);
  } catch (const std::bad_alloc&) {
    return kStatusFailed;
  }
}

// In-memory records under the shared hold while the visitor answers
// non-negative, then the store's records without any table lock.
template <typename Record, typename Key, typename Visitor>
int32_t VisitRecords(RecordTable<Record, Key>& table, AgentRecordStore* store, uint32_t version,
                     const Visitor& visitor) {
  int32_t status = 0;
  {
    // The shared hold covers the in-memory walk only; the store walk below runs without any table
    // lock.
    SharedLock hold(*table.lock);
    for (const auto& [key, record] : table.records) {
      // The first negative answer ends the in-memory walk and is returned without reaching the
      // store.
      if (status < 0) break;
      if (record != nullptr) status = visitor(*record);
    }
  }
  if (status < 0) return status;
  // A store older than kVersionEnumerate answers too old after the in-memory records have been
  // visited.
  if (version < kVersionEnumerate) return kRecordStatusStoreTooOld;
  if (store == nullptr) return kStatusFailed;
  StoredVisit<Record, Visitor> visit{store, &visitor};
  return store->StoreEnumerateRecords(RecordLayout<Record>::kStoreTable, &VisitStoredRecord<Record, Visitor>, &visit);
}

}  // namespace

int32_t RecordTableSet::ForEachAccountRecord(const AccountVisitor& visitor) {
  // An empty std::function visitor fails before any record is visited.
  if (!visitor) return kStatusFailed;
  return VisitRecords(*m_accounts, Store(), StoreVersion(), visitor);
}

int32_t RecordTableSet::VisitNetworkSourceRecords(uint32_t threshold) {
  // Each record is judged and the walk goes on, in memory and in the store.
  const std::function<int32_t(NetworkSourceRecord&)> visitor = [this, threshold](NetworkSourceRecord& record) {
    // A record whose window counts at least `threshold` attempts loses its store row; storeId 0
    // makes the delete a no-op.
    if (record.window.CountAttempts() >= threshold) DeleteStoreRecord(record.storeId);
    return 0;
  };
  return VisitRecords(*m_networkSources, Store(), StoreVersion(), visitor);
}

int32_t RecordTableSet::VisitDataControlRecords(const DataControlVisitor& visitor) {
  if (!visitor) return kStatusFailed;
  return VisitRecords(*m_dataControl, Store(), StoreVersion(), visitor);
}

namespace {

struct StoredFlagClear {
  AgentRecordStore* store;
  uint32_t maskLow;
  uint32_t maskHigh;
};

int32_t ClearStoredDataControlFlags(uint32_t id, void* context) {
  // A null context or store fails this record only; the enumeration's handling of it rests with
  // the store.
  const auto* clear = static_cast<const StoredFlagClear*>(context);
  if (clear == nullptr || clear->store == nullptr) return kStatusFailed;
  uint32_t stored = 0;
  uint32_t size = sizeof(stored);
  uint64_t flags = 0;
  // A read that fails or returns other than four bytes leaves flags 0, so the write below stores
  // the mask's complement of nothing, which is 0.
  if (clear->store->StoreReadField(id, kFlagField, &stored, &size) >= 0 && size == sizeof(stored)) {
    flags = DecodeStoredFlags(kStoreTableDataControl, stored).flags;
  }
  // maskHigh fills the upper 32 bits: 0x1 high and 0x2 low give 0x0000000100000002.
  const uint64_t mask = static_cast<uint64_t>(clear->maskHigh) << 32 | clear->maskLow;
  const uint32_t encoded = EncodeStoredFlags(kStoreTableDataControl, flags & ~mask);
  size = sizeof(encoded);
  int32_t status = clear->store->StoreWriteField(id, kFlagField, &encoded, &size);
  // Bit 58 of the mask also empties the stored text field, and the answer is then that write's
  // status.
  if ((clear->maskHigh & 0x04000000) != 0) {
    const std::array<uint8_t, 2 * kDataControlTextUnits> empty{};
    size = static_cast<uint32_t>(empty.size());
    status = clear->store->StoreWriteField(id, kDataControlTextField, empty.data(), &size);
  }
  return status;
}

}  // namespace

int32_t RecordTableSet::ClearDataControlRecordFlags(uint32_t maskLow, uint32_t maskHigh) {
  {
    // In-memory records are changed under the shared hold, through SetFlags, which marks a record
    // modified only when its flags change.
    SharedLock hold(*m_dataControl->lock);
    for (const auto& [key, record] : m_dataControl->records) {
      if (record == nullptr) continue;
      const uint64_t flags = DataControlRecordFlags(*record) & ~(static_cast<uint64_t>(maskHigh) << 32 | maskLow);
      TrackedRecord::SetFlags(*record, static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32));
      // Bit 56 of the mask also empties the in-memory text field that SetShortName writes.
      if ((maskHigh & 0x01000000) != 0) TrackedRecord::SetShortName(*record, u"");
    }
  }
  // A store older than kVersionEnumerate answers too old after the in-memory records were changed.
  if (StoreVersion() < kVersionEnumerate) return kRecordStatusStoreTooOld;
  AgentRecordStore* store = Store();
  if (store == nullptr) return kStatusFailed;
  StoredFlagClear clear{store, maskLow, maskHigh};
  return store->StoreEnumerateRecords(kStoreTableDataControl, &ClearStoredDataControlFlags, &clear);
}

int32_t RecordTableSet::ClearDataControlRecords() {
  // Without an agent nothing is dropped.
  if (m_agent == nullptr) return kStatusFailed;
  {
    ExclusiveLock hold(*m_dataControl->lock);
    // Records are dropped without a write-back, so none of them reaches the store again.
    m_dataControl->DropAll();
  }
  if (StoreVersion() < kVersionClearTable) return kRecordStatusStoreTooOld;
  AgentRecordStore* store = Store();
  return store != nullptr ? store->StoreClearTable(kStoreTableDataControl) : kStatusFailed;
}

void RecordTableSet::DeleteStoreRecord(uint32_t id) {
  AgentRecordStore* store = Store();
  // id 0 (no store row) and a missing store do nothing.
  if (id == 0 || store == nullptr) return;
  store->StoreDeleteRecord(id);
}

size_t RecordTableSet::RecordCount(RecordTableId table) const {
  switch (table) {
    // Each count is read without the table lock and may trail a find or eviction in progress.
    case RecordTableId::Files: return m_files->count.load();
    case RecordTableId::Paths: return m_paths->count.load();
    case RecordTableId::DataControl: return m_dataControl->count.load();
    case RecordTableId::NetworkSources: return m_networkSources->count.load();
    case RecordTableId::Accounts: return m_accounts->count.load();
    case RecordTableId::States: return m_states->count.load();
  }
  // Reached only for a value outside the enumeration.
  return 0;
}

// Each kind gets its own entry point onto the one ReleaseRecord template.
void ReleaseFileRecord(FileRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleasePathRecord(PathRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseDataControlRecord(DataControlRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseNetworkSourceRecord(NetworkSourceRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseAccountRecord(AccountRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseStateRecord(StateRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }

namespace {

// Stores `value` at `offset` when it is not all zero and differs; answers
// whether it did.
bool StoreDigest(std::span<uint8_t> image, uint32_t offset, const uint8_t* value, size_t size) {
  // Null, all-zero or unchanged values leave the image as it is and answer false.
  if (value == nullptr) return false;
  const std::span<const uint8_t> given(value, size);
  if (AllZero(given) || std::equal(given.begin(), given.end(), image.begin() + offset)) return false;
  std::copy(given.begin(), given.end(), image.begin() + offset);
  return true;
}

}  // namespace

bool SetFileRecordMd5(FileRecord& record, const uint8_t md5[16]) {
  // Answers true for any non-zero MD5, changed or not; modified is set only when the stored bytes
  // changed.
  if (md5 == nullptr || AllZero(std::span<const uint8_t>(md5, 16))) return false;
  std::lock_guard hold(record.fieldLock);
  if (StoreDigest(record.image, kFileMd5Offset, md5, 16)) record.modified = 1;
  return true;
}

void SetFileRecordBlake2(FileRecord& record, const uint8_t value[32]) {
  std::lock_guard hold(record.fieldLock);
  // A null or all-zero value leaves the field and modified unchanged.
  if (StoreDigest(record.image, kFileBlake2Offset, value, 32)) record.modified = 1;
}

void SetFileRecordAuxHash(FileRecord& record, const uint8_t value[32]) {
  std::lock_guard hold(record.fieldLock);
  // Writes the 32 bytes at kFileSha256Offset under the same rules as the other digests.
  if (StoreDigest(record.image, kFileSha256Offset, value, 32)) record.modified = 1;
}

void SetFileRecordStatus(FileRecord& record, uint32_t status) {
  std::lock_guard hold(record.fieldLock);
  const uint32_t current = ImageU32(record.image, kFileStatusOffset);
  // A status of 2 may become 4, setting kFlagFinalStatus too; a later 1 is then ignored.
  if (current == status || current == kFileFinalStatus) return;
  record.modified = 1;
  SetImageU32(record.image, kFileStatusOffset, status);
  if (status == kFileFinalStatus) {
    const uint64_t flags = ImageU64(record.image, kFileFlagsOffset);
    if ((flags & kFlagFinalStatus) == 0) SetImageU64(record.image, kFileFlagsOffset, flags | kFlagFinalStatus);
  }
}

void SetFileRecordFlagBits(FileRecord& record, uint32_t maskLow, uint32_t maskHigh) {
  std::lock_guard hold(record.fieldLock);
  uint64_t flags = ImageU64(record.image, kFileFlagsOffset);
  // When ApplyFlagRule reports every bit already set, neither the flags nor modified change.
  if (!ApplyFlagRule(flags, static_cast<uint64_t>(maskHigh) << 32 | maskLow)) return;
  record.modified = 1;
  SetImageU64(record.image, kFileFlagsOffset, flags);
}

void SetFileRecordState(FileRecord& record, uint8_t state) {
  std::lock_guard hold(record.fieldLock);
  const uint8_t current = record.image[kFileStateOffset];
  // modified is set for any different state, before the zero case below decides whether the byte
  // changes.
  if (current == state) return;
  record.modified = 1;
  if (state != 0) {
    record.image[kFileStateOffset] = state;
    // States 1 and 8 also clear bit 0x800 of the flags.
    if (state == 1 || state == 8) {
      SetImageU64(record.image, kFileFlagsOffset, ImageU64(record.image, kFileFlagsOffset) & ~uint64_t{0x800});
    }
  } else if (current != 1 && current != 8) {
    record.image[kFileStateOffset] = 0;
  }
}

void SetFileRecordShortText(FileRecord& record, std::u16string_view text) {
  // At most kFileShortTextUnits - 1 units are kept, so the NUL always fits.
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
  // An empty text, or one matching the stored text's start, writes nothing: a stored "abc" is kept
  // when "ab" is set.
  if (!differs) return;
  for (size_t index = 0; index < length; ++index) {
    const uint32_t offset = kFileShortTextOffset + 2 * static_cast<uint32_t>(index);
    record.image[offset] = static_cast<uint8_t>(text[index]);
    record.image[offset + 1] = static_cast<uint8_t>(text[index] >> 8);
  }
  // Only the NUL after the new text is written; older units beyond it stay but are never read, as
  // FileRecordShortText stops at the first NUL.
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
    // Units are read little-endian, low byte first, as the setter writes them.
    const auto unit = static_cast<char16_t>(record.image[offset] | record.image[offset + 1] << 8);
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

void SetPathRecordFlags(PathRecord& record, uint32_t maskLow, uint32_t maskHigh) {
  // No lock is taken and no modified marker set; callers serialize changes to a path record.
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

void TrackedRecord::AddFlags(DataControlRecord& record, uint32_t low, uint32_t high) {
  const uint64_t flags = DataControlRecordFlags(record);
  // Bits are only added; modified is set only when a bit was new.
  const uint64_t updated = flags | static_cast<uint64_t>(high) << 32 | low;
  if (updated == flags) return;
  SetImageU64(record.image, kDataControlFlagsOffset, updated);
  record.modified = 1;
}

void TrackedRecord::SetFlags(DataControlRecord& record, uint32_t low, uint32_t high) {
  // Replaces the whole 64-bit word; an equal word leaves modified alone.
  const uint64_t updated = static_cast<uint64_t>(high) << 32 | low;
  if (updated == DataControlRecordFlags(record)) return;
  SetImageU64(record.image, kDataControlFlagsOffset, updated);
  record.modified = 1;
}

namespace {

// Declared ahead because ComposeInfoText calls it before its definition.
void SetFixedText(DataControlRecord& record, uint32_t offset, uint32_t units, std::u16string_view text);

// Offsets of the data-control information block.
constexpr size_t kInfoBlockClassCountOffset = 4;
constexpr size_t kInfoBlockNumberOffset = 8;
constexpr size_t kInfoBlockScoreOffset = 12;
constexpr size_t kInfoBlockThresholdOffset = 13;
constexpr size_t kInfoBlockCountersOffset = 18;
constexpr size_t kInfoBlockCounterCount = 32;
constexpr size_t kInfoBlockRuleMaskOffset = 2342;
// The configuration item whose cached string list gives the rule names, indexed by bit position of
// the rule mask.
constexpr uint32_t kItemDataControlRuleNames = 0x0402A010;
constexpr size_t kInfoTextUnits = 100;

uint32_t InfoBlockU32(const std::vector<uint8_t>& block, size_t at) {
  // Little-endian; a field running past the block's end reads 0, so bytes 01 02 00 00 give 513 and
  // a short block gives 0.
  if (at + 4 > block.size()) return 0;
  return static_cast<uint32_t>(block[at]) | static_cast<uint32_t>(block[at + 1]) << 8 |
         static_cast<uint32_t>(block[at + 2]) << 16 | static_cast<uint32_t>(block[at + 3]) << 24;
}

// Past the end reads 0.
uint8_t InfoBlockU8(const std::vector<uint8_t>& block, size_t at) { return at < block.size() ? block[at] : 0; }

uint64_t InfoBlockRuleMask(const std::vector<uint8_t>& block) {
  // Low half at offset 2342, high half at 2346; a block too short for either half reads that half
  // as 0.
  return static_cast<uint64_t>(InfoBlockU32(block, kInfoBlockRuleMaskOffset)) |
         static_cast<uint64_t>(InfoBlockU32(block, kInfoBlockRuleMaskOffset + 4)) << 32;
}

bool InfoBlockHasClassCounts(const std::vector<uint8_t>& block) {
  // Counters are used only when the class count is non-zero and the score at offset 12 reaches the
  // threshold at offset 13.
  return InfoBlockU32(block, kInfoBlockClassCountOffset) != 0 &&
         InfoBlockU8(block, kInfoBlockScoreOffset) >= InfoBlockU8(block, kInfoBlockThresholdOffset);
}

std::string InfoDecimal(uint64_t value) { return std::to_string(value); }

// The record text from the attached block: the non-zero class counters
// ("index:count" joined by '|'), the names of the rules in the block's rule
// mask, then the block's three numbers. Fields a short block does not hold
// read as zero. Called under the record's block lock.
void ComposeInfoText(DataControlRecord& record) {
  // Counters 3:5 and 7:1, rule bit 0 named "A", number 9, score 20 and threshold 10 give
  // "3:5|7:1;A;;9;20;10".
  const std::vector<uint8_t>& block = record.block;
  std::u16string text;
  if (InfoBlockHasClassCounts(block)) {
    bool first = true;
    for (size_t index = 0; index < kInfoBlockCounterCount; ++index) {
      const uint32_t count = InfoBlockU32(block, kInfoBlockCountersOffset + 4 * index);
      if (count == 0) continue;
      if (!first) text.push_back(u'|');
      first = false;
      text.append(Utf8ToUtf16(InfoDecimal(index) + ":" + InfoDecimal(count)));
    }
  }
  text.push_back(u';');
  const uint64_t mask = InfoBlockRuleMask(block);
  CConfigMgrPLG* manager = ConfigManagerInstance();
  std::vector<std::u16string> names;
  // Without a ready configuration manager or its list, the rule names are left out but the
  // separators stay.
  if (mask != 0 && manager != nullptr && manager->IsReady() &&
      manager->GetCachedStringList(kItemDataControlRuleNames, &names) == 0) {
    bool first = true;
    // Only the first 64 names can match a bit; a mask bit beyond the list's size adds nothing.
    for (size_t position = 0; position < names.size() && position < 64; ++position) {
      if ((mask & (uint64_t{1} << position)) == 0) continue;
      if (!first) text.push_back(u'|');
      first = false;
      text.append(names[position]);
    }
  }
  text.append(u";;");
  text.append(Utf8ToUtf16(InfoDecimal(InfoBlockU32(block, kInfoBlockNumberOffset)) + ";" +
                          InfoDecimal(InfoBlockU8(block, kInfoBlockScoreOffset)) + ";" +
                          InfoDecimal(InfoBlockU8(block, kInfoBlockThresholdOffset))));
  // Cut to 100 units here; SetFixedText cuts again to the field's units minus one.
  if (text.size() > kInfoTextUnits) text.resize(kInfoTextUnits);
  SetFixedText(record, kDataControlTextOffset, kDataControlTextUnits, text);
}

}  // namespace

void TrackedRecord::SetBuffer(DataControlRecord& record, std::span<const uint8_t> data) {
  // The block lock keeps the block and the text composed from it together.
  std::lock_guard hold(record.blockLock);
  if (data.empty()) {
    // Clearing a record that holds no block changes nothing.
    if (record.block.empty()) return;
    record.block.clear();
    record.block.shrink_to_fit();
    record.modified = 1;
    return;
  }
  // The data is copied, so the caller's span need not outlive the call.
  record.block.assign(data.begin(), data.end());
  const std::vector<uint8_t>& block = record.block;
  // Text is composed when the block has class counts, or when its first 32-bit value is at least 4
  // and its rule mask is non-zero.
  if (InfoBlockHasClassCounts(block) || (InfoBlockU32(block, 0) >= 4 && InfoBlockRuleMask(block) != 0)) {
    ComposeInfoText(record);
  }
  // Any non-empty block marks the record modified, even one equal to the block it held.
  record.modified = 1;
}

namespace {

// A fixed text field of `units` UTF-16 units at `offset`: the text cut to
// leave room for its NUL, the rest of the field zeroed; marks the record.
void SetFixedText(DataControlRecord& record, uint32_t offset, uint32_t units, std::u16string_view text) {
  // units must be at least 1; the text keeps units - 1 at most and the NUL and the rest of the
  // field are zeroed.
  const size_t length = std::min<size_t>(text.size(), units - 1);
  for (size_t index = 0; index < units; ++index) {
    const char16_t unit = index < length ? text[index] : u'\0';
    // Each unit is stored little-endian.
    record.image[offset + 2 * index] = static_cast<uint8_t>(unit);
    record.image[offset + 2 * index + 1] = static_cast<uint8_t>(unit >> 8);
  }
  record.modified = 1;
}

}  // namespace

void TrackedRecord::SetPath(DataControlRecord& record, std::u16string_view path) {
  // The path field is written in full, cut to kDataControlPathUnits - 1 units.
  SetFixedText(record, kDataControlPathOffset, kDataControlPathUnits, path);
}

void TrackedRecord::SetShortName(DataControlRecord& record, std::u16string_view text) {
  // The same text field that ComposeInfoText fills, so the two overwrite each other.
  SetFixedText(record, kDataControlTextOffset, kDataControlTextUnits, text);
}

}  // namespace Vexo::Controller
