/*
 * Releases records by reference count and builds the set of six record tables, each with its own
 * sync element. A record's count carries a detached bit. While that bit is clear, the last release
 * goes through the owning table, which puts the record on its unreferenced list for a later
 * eviction. Once it is set, the record belongs to no table, and the release that leaves only the
 * bit writes the record back if a flush asked for that, then frees it. The set reaches the agent's
 * record store and its version through the agent table.
 */
#include "controller/core/records/record_tables.h"

#include <new>

#include "controller/core/shared/core_trace.h"
#include "controller/core/records/record_table.h"

namespace Vexo::Controller {

namespace {

template <typename Record>
void ReleaseRecord(Record* record, uint32_t newState) {
  if (record == nullptr) return;
  if (newState != kReleaseUnchanged) {
    // The release state is replaced unless it is already kReleaseRemoved, which then stays.
    uint32_t current = record->releaseState.load(std::memory_order_acquire);
    while (current != kReleaseRemoved &&
           !record->releaseState.compare_exchange_weak(current, newState, std::memory_order_acq_rel)) {
    }
  }
  RecordTableBase* table = record->table;
  uint32_t current = record->referenceCount.load(std::memory_order_acquire);
  for (;;) {
    if (table == nullptr || (current & kDetachedBit) != 0) {
      // A record no table holds: the last release frees it.
      const uint32_t after = record->referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
      // For example, a count of 0x80000001 drops to 0x80000000, the bit alone, so this was the
      // last reference.
      if (after == kDetachedBit) FreeDetached(record);
      return;
    }
    // A failed compare-exchange reloads current and the loop checks again, since a purge may have
    // set the detached bit in the meantime.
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

std::unique_ptr<RecordTableSet> RecordTableSet::Create(const AgentInterfaceTable* agent) {
  // Allocation failures give null instead of throwing.
  std::unique_ptr<RecordTableSet> set(new (std::nothrow) RecordTableSet(agent));
  if (set == nullptr) return nullptr;
  auto make = [&set](auto& table) {
    using Table = typename std::remove_reference_t<decltype(table)>::element_type;
    std::unique_ptr<CSyncElement> lock(new (std::nothrow) CSyncElement());
    if (lock == nullptr) return false;
    table.reset(new (std::nothrow) Table(set->m_agent, std::move(lock)));
    return table != nullptr;
  };
  // The first failure ends the chain, and the partly made set is destroyed, its destructor purging
  // only the tables that exist.
  if (!make(set->m_files) || !make(set->m_paths) || !make(set->m_dataControl) || !make(set->m_networkSources) ||
      !make(set->m_accounts) || !make(set->m_states)) {
    CoreTrace().Message(kCoreTraceLifecycle, Os::kTraceLevelError, kCoreTraceObjectMissing,
                        "record tables: a table or its sync element could not be made");
    return nullptr;
  }
  return set;
}

RecordTableSet::RecordTableSet(const AgentInterfaceTable* agent) : m_agent(agent) {}

// Destroying the set writes back every record still in its tables.
RecordTableSet::~RecordTableSet() { PurgeAllRecordTables(); }

AgentRecordStore* RecordTableSet::Store() const { return m_agent != nullptr ? m_agent->recordStore : nullptr; }
uint32_t RecordTableSet::StoreVersion() const { return m_agent != nullptr ? m_agent->recordStoreVersion : 0; }

void RecordTableSet::DeleteStoreRecord(uint32_t id) {
  AgentRecordStore* store = Store();
  // Id 0 marks a record that was never stored, so there is nothing to delete.
  if (id == 0 || store == nullptr) return;
  store->StoreDeleteRecord(id);
}

size_t RecordTableSet::RecordCount(RecordTableId table) const {
  switch (table) {
    case RecordTableId::Files:
      return m_files->count.load();
    case RecordTableId::Paths:
      return m_paths->count.load();
    case RecordTableId::DataControl:
      return m_dataControl->count.load();
    case RecordTableId::NetworkSources:
      return m_networkSources->count.load();
    case RecordTableId::Accounts:
      return m_accounts->count.load();
    case RecordTableId::States:
      return m_states->count.load();
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

void ReleaseFileRecord(FileRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleasePathRecord(PathRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseDataControlRecord(DataControlRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseNetworkSourceRecord(NetworkSourceRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseAccountRecord(AccountRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }
void ReleaseStateRecord(StateRecord* record, uint32_t newState) { ReleaseRecord(record, newState); }

}  // namespace Vexo::Controller
