// The generic record table and what the record tables' sources share: the
// detached bit of a record's reference count, the per-kind store table and
// field layout, the write-back of a record and its end. Included only by
// the sources of the record tables.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "controller/core/shared/core_trace.h"
#include "controller/core/records/record_tables.h"
#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Controller {

constexpr uint32_t kDetachedBit = 0x80000000u;
constexpr uint32_t kCountMask = ~kDetachedBit;

constexpr int32_t kStatusFailed = kRecordStatusFailed;

constexpr uint64_t kFlagKnown = 0x4000;
constexpr uint64_t kFlagUnknown = 0x8000;

inline bool AllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// Per-kind facts of the tables: the store table and the field layout.
template <typename Record>
struct RecordLayout;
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
  if constexpr (std::is_same_v<Record, FileRecord>) {
    std::lock_guard hold(record.fieldLock);
    return record.image;
  } else if constexpr (std::is_same_v<Record, NetworkSourceRecord> || std::is_same_v<Record, AccountRecord>) {
    std::lock_guard hold(record.fieldLock);
    auto copy = record.image;
    if constexpr (std::is_same_v<Record, NetworkSourceRecord>) {
      record.window.StoreAttempts(std::span<uint8_t>(copy).subspan(kNetworkSourceTimesOffset, 400));
    } else {
      record.window.StoreAttempts(std::span<uint8_t>(copy).subspan(kAccountTimesOffset, 200));
    }
    return copy;
  } else {
    return record.image;
  }
}

template <typename Record>
void WriteRecordBack(AgentRecordStore* store, Record& record) {
  if (record.storeId == 0 || store == nullptr) return;
  const auto image = StoredImage(record);
  SaveRecordToStore(*store, record.storeId, RecordLayout<Record>::kStoreTable, record.ReleaseState(), image,
                    RecordLayout<Record>::Fields());
}

// The fields of a record as they are now, its use left open for the
// write-back of its last release.
template <typename Record>
void WriteRecordFields(AgentRecordStore* store, Record& record) {
  if (record.storeId == 0 || store == nullptr) return;
  const auto image = StoredImage(record);
  WriteRecordFieldsToStore(*store, record.storeId, RecordLayout<Record>::kStoreTable, record.ReleaseState(), image,
                           RecordLayout<Record>::Fields());
}

// Frees a record no holder references, or marks a referenced one detached
// so that its last release frees it.
template <typename Record>
void FreeOrDetach(Record* record) {
  const uint32_t prior = record->referenceCount.fetch_or(kDetachedBit, std::memory_order_acq_rel);
  if ((prior & kCountMask) == 0) delete record;
}

// The end of a detached record: the write-back a flush left to its last
// release, then the record goes.
template <typename Record>
void FreeDetached(Record* record) {
  if (record->pendingStore != nullptr) WriteRecordBack(record->pendingStore, *record);
  delete record;
}

// One table: its records by key, their number, its sync element and the
// list of its records whose count went to 0, oldest first.
template <typename Record, typename Key>
class RecordTable final : public RecordTableBase {
 public:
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
    if (!all) {
      PurgeUnreferenced(store);
      return;
    }
    // Under the idle lock and the exclusive hold no count reaches 0 or
    // leaves it: a held record stays held until it is detached.
    std::lock_guard idle(m_idleLock);
    ForgetIdleList();
    for (auto& [key, record] : records) {
      if (record == nullptr) continue;
      if (heldLater && record->References() != 0) {
        WriteRecordFields(store, *record);
        record->pendingStore = store;
      } else {
        WriteBack(store, *record);
      }
      FreeOrDetach(record);
    }
    records.clear();
    count.store(0, std::memory_order_release);
  }

  // Lets every record go without writing it.
  void DropAll() {
    std::lock_guard idle(m_idleLock);
    ForgetIdleList();
    for (auto& [key, record] : records) {
      if (record != nullptr) FreeOrDetach(record);
    }
    records.clear();
    count.store(0, std::memory_order_release);
  }

  bool ReleaseLastReference(RecordHeader& header) override {
    {
      std::lock_guard idle(m_idleLock);
      const uint32_t after = header.referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (after == kDetachedBit) return true;
      if (after != 0) return false;
      Link(header);
    }
    EvictAfterRelease();
    return false;
  }

  // A release brought a count to 0: above the limit, the unreferenced
  // records are written back and let go.
  void EvictAfterRelease() {
    if (count.load(std::memory_order_acquire) <= kRecordTableLimit) return;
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
  std::map<Key, Record*> records;
  std::atomic<size_t> count{0};

 private:
  // The records whose count is 0 are exactly those on the unreferenced list
  // (a record found again stays listed until the next eviction looks at
  // it), so an eviction costs what it lets go, not the table's size. They go
  // in key order, as a walk of the table would write them.
  void PurgeUnreferenced(AgentRecordStore* store) {
    std::vector<Record*> going;
    {
      std::lock_guard idle(m_idleLock);
      for (RecordHeader* header = m_idleFirst; header != nullptr;) {
        RecordHeader* next = header->idleNext;
        Unlink(*header);
        // With the exclusive hold no find can take a reference meanwhile.
        if (header->References() == 0) going.push_back(static_cast<Record*>(header));
        header = next;
      }
    }
    std::sort(going.begin(), going.end(), [](const Record* left, const Record* right) {
      return *static_cast<const Key*>(left->tableKey) < *static_cast<const Key*>(right->tableKey);
    });
    for (Record* record : going) {
      WriteBack(store, *record);
      records.erase(*static_cast<const Key*>(record->tableKey));
      FreeOrDetach(record);
    }
    count.store(records.size(), std::memory_order_release);
  }

  // The idle lock is held.
  void Link(RecordHeader& header) {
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

}  // namespace Vexo::Controller
