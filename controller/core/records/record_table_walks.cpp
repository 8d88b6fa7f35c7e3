// Work over whole tables: the purge and the flushes, the visits of every
// record in memory and in the store, and the clearing of the data-control
// records' flags and of their table.
#include <array>
#include <functional>
#include <memory>
#include <new>

#include "controller/core/records/record_table.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// Store versions an operation needs.
constexpr uint32_t kVersionEnumerate = 2;
// Clearing a whole store table needs store version 7; enumeration needs only version 2.
constexpr uint32_t kVersionClearTable = 7;

}  // namespace

// Every table is emptied and each record is written back whatever its count; a referenced record
// is detached and freed by its last release.
void RecordTableSet::PurgeAllRecordTables() {
  AgentRecordStore* store = Store();
  auto purge = [store](auto& table) {
    // A table can be null when the set's creation stopped partway and the destructor purges what
    // was made.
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

// A held network-source record has its current fields written now and is written back again at its
// last release, so changes its holders make in between are kept.
void RecordTableSet::FlushNetworkSourceRecords() {
  ExclusiveLock hold(*m_networkSources->lock);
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
  AgentRecordStore* store;
  const Visitor* visitor;
};

// Loads one stored record by id into a fresh image and hands the visitor a temporary record,
// destroyed when the call returns, so the visitor must not keep it.
template <typename Record, typename Visitor>
int32_t VisitStoredRecord(uint32_t id, void* context) {
  auto* visit = static_cast<StoredVisit<Record, Visitor>*>(context);
  try {
    decltype(Record::image) image{};
    LoadRecordFromStore(*visit->store, id, RecordLayout<Record>::kStoreTable, image, RecordLayout<Record>::Fields());
    std::unique_ptr<Record> record;
    if constexpr (std::is_same_v<Record, DataControlRecord>) {
      // A data-control record is built with 0 where the other kinds get the current Unix time.
      record = std::make_unique<Record>(image, 0);
    } else {
      record = std::make_unique<Record>(image, Os::SystemUnixTime());
    }
    // The id is kept so that a visitor can act on the stored record, for example delete it.
    record->storeId = id;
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
    SharedLock hold(*table.lock);
    for (const auto& [key, record] : table.records) {
      // A negative answer from the visitor stops the walk and is returned as it is.
      if (status < 0) break;
      if (record != nullptr) status = visitor(*record);
    }
  }
  if (status < 0) return status;
  // Below store version 2 the store cannot be enumerated, though the in-memory records have been
  // visited by then.
  if (version < kVersionEnumerate) return kRecordStatusStoreTooOld;
  if (store == nullptr) return kStatusFailed;
  StoredVisit<Record, Visitor> visit{store, &visitor};
  return store->StoreEnumerateRecords(RecordLayout<Record>::kStoreTable, &VisitStoredRecord<Record, Visitor>, &visit);
}

}  // namespace

int32_t RecordTableSet::ForEachAccountRecord(const AccountVisitor& visitor) {
  if (!visitor) return kStatusFailed;
  return VisitRecords(*m_accounts, Store(), StoreVersion(), visitor);
}

int32_t RecordTableSet::VisitNetworkSourceRecords(uint32_t threshold) {
  // Each record is judged and the walk goes on, in memory and in the store.
  const std::function<int32_t(NetworkSourceRecord&)> visitor = [this, threshold](NetworkSourceRecord& record) {
    // A record whose window counts at least `threshold` attempts is deleted from the store, while
    // any in-memory copy stays in its table.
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

// Reads one stored data-control record's flag field, clears the masked bits and writes the field
// back.
int32_t ClearStoredDataControlFlags(uint32_t id, void* context) {
  const auto* clear = static_cast<const StoredFlagClear*>(context);
  if (clear == nullptr || clear->store == nullptr) return kStatusFailed;
  uint32_t stored = 0;
  uint32_t size = sizeof(stored);
  uint64_t flags = 0;
  // A failed or short read leaves flags at 0, so the field is rewritten as the encoding of 0.
  if (clear->store->StoreReadField(id, kFlagField, &stored, &size) >= 0 && size == sizeof(stored)) {
    flags = DecodeStoredFlags(kStoreTableDataControl, stored).flags;
  }
  const uint64_t mask = static_cast<uint64_t>(clear->maskHigh) << 32 | clear->maskLow;
  const uint32_t encoded = EncodeStoredFlags(kStoreTableDataControl, flags & ~mask);
  size = sizeof(encoded);
  int32_t status = clear->store->StoreWriteField(id, kFlagField, &encoded, &size);
  // High-mask bit 0x04000000 also blanks the stored text field with zero bytes, and that write's
  // status replaces the flag write's.
  if ((clear->maskHigh & 0x04000000) != 0) {
    const std::array<uint8_t, 2 * kDataControlTextUnits> empty{};
    size = static_cast<uint32_t>(empty.size());
    status = clear->store->StoreWriteField(id, kDataControlTextField, empty.data(), &size);
  }
  return status;
}

}  // namespace

// The in-memory records are changed first, under the shared hold, and they stay changed even when
// the store step then fails or the store is too old.
int32_t RecordTableSet::ClearDataControlRecordFlags(uint32_t maskLow, uint32_t maskHigh) {
  {
    SharedLock hold(*m_dataControl->lock);
    for (const auto& [key, record] : m_dataControl->records) {
      if (record == nullptr) continue;
      const uint64_t flags = DataControlRecordFlags(*record) & ~(static_cast<uint64_t>(maskHigh) << 32 | maskLow);
      TrackedRecord::SetFlags(*record, static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32));
      // High-mask bit 0x01000000 also empties each in-memory record's short name.
      if ((maskHigh & 0x01000000) != 0) TrackedRecord::SetShortName(*record, u"");
    }
  }
  if (StoreVersion() < kVersionEnumerate) return kRecordStatusStoreTooOld;
  AgentRecordStore* store = Store();
  if (store == nullptr) return kStatusFailed;
  StoredFlagClear clear{store, maskLow, maskHigh};
  return store->StoreEnumerateRecords(kStoreTableDataControl, &ClearStoredDataControlFlags, &clear);
}

// The in-memory records are dropped without being written back, and the stored table is then
// cleared, which needs store version 7.
int32_t RecordTableSet::ClearDataControlRecords() {
  if (m_agent == nullptr) return kStatusFailed;
  {
    ExclusiveLock hold(*m_dataControl->lock);
    m_dataControl->DropAll();
  }
  if (StoreVersion() < kVersionClearTable) return kRecordStatusStoreTooOld;
  AgentRecordStore* store = Store();
  return store != nullptr ? store->StoreClearTable(kStoreTableDataControl) : kStatusFailed;
}

}  // namespace Vexo::Controller
