// The controller's record tables: six keyed tables of reference-counted
// records (files, paths, data-control marks, network sources, accounts,
// process states), each backed by a table of the agent's record store.
//
// Use: find a record (made when missing unless existingOnly), use it under
// the reference the find gave, and give the reference back with a release
// state (0 unchanged, 1 modified: write the fields back, 2 removed: never
// written, the stored copy goes). A record is written back to the store when
// it leaves memory: when a release brings its count to 0 while its table
// holds more than 200 records, and for every record when the set is
// destroyed. A record still referenced when its table lets it go (the
// destruction of the set, a flush, the clearing of the data-control table) is
// detached instead of freed: it stays valid for its holders and is freed by
// its last release. A flush writes a held record's fields as they are and
// leaves its write-back to its last release, so that what its holders change
// afterwards is stored too; after the destruction of the set or the clearing
// of the data-control table the last release writes nothing more.
//
// The records themselves (records/record_types.h), their setters
// (records/record_setters.h) and the data-control record's operations
// (records/tracked_record.h) come with this header: every holder of a record
// reads or sets its fields.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/records/record_setters.h"
#include "controller/core/records/record_types.h"
#include "controller/core/records/tracked_record.h"

namespace Vexo::Controller {

// Statuses of the tables.
inline constexpr int32_t kRecordStatusFailed = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t kRecordStatusStoreTooOld = static_cast<int32_t>(0x80000109u);

// A table releases unreferenced records once it holds more than this many.
inline constexpr size_t kRecordTableLimit = 200;

using Md5Key = std::array<uint8_t, 16>;

enum class RecordTableId : uint32_t { Files, Paths, DataControl, NetworkSources, Accounts, States };

// The part of a table a release needs: the last reference given back and
// the eviction above the limit.
class RecordTableBase {
 public:
  virtual ~RecordTableBase() = default;
  // Gives back the last reference of a record the table holds: the record
  // joins the table's unreferenced ones, and the table evicts them when it
  // holds more than the limit. Answers true when the table let the record go
  // meanwhile (detached): the caller then frees it.
  virtual bool ReleaseLastReference(RecordHeader& record) = 0;
};

template <typename Record, typename Key>
class RecordTable;

class RecordTableSet {
 public:
  // Six empty tables over the agent interfaces of `agent` (read at each use:
  // the store is bound after the set is made). Null when a table or its sync
  // element cannot be made: a table is never used without its lock.
  static std::unique_ptr<RecordTableSet> Create(const AgentInterfaceTable* agent);
  // Writes every record with a stored copy back and frees the tables;
  // records still referenced are detached.
  ~RecordTableSet();
  RecordTableSet(const RecordTableSet&) = delete;
  RecordTableSet& operator=(const RecordTableSet&) = delete;

  // Finds (existingOnly 1) or finds or makes (0) a record; 0 with a record
  // whose reference the caller now holds. `found` (may be null): whether the
  // record existed before (a file record without MD5 counts as not found).
  int32_t FindOrCreateFileRecord(const uint8_t key[16], FileRecord** out, uint8_t existingOnly, uint8_t* found);
  int32_t FindOrCreatePathRecord(PathRecord** out, uint8_t existingOnly, uint8_t* found, uint64_t key);
  int32_t FindOrCreateDataControlRecord(DataControlRecord** out, uint8_t existingOnly, uint8_t* found, uint64_t key);
  int32_t FindOrCreateNetworkSourceRecord(NetworkSourceRecord** out, uint8_t existingOnly, uint64_t key);
  int32_t FindOrCreateAccountRecord(AccountRecord** out, uint8_t existingOnly, uint64_t key);
  // Only a record the store has or makes: never an in-memory-only one.
  int32_t FindOrCreateStateRecord(const uint8_t key[16], StateRecord** out, uint8_t existingOnly);
  // The path record of a text (its path key), made when missing; a new one
  // gets flag bit 0x8000 unless it has 0x4000.
  int32_t FindOrCreatePathRecordByText(std::u16string_view text, PathRecord** out, uint8_t* found);
  // The data-control record of a path (its path key); a record made here
  // gets the path (at most 260 units) and is marked modified.
  int32_t FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** out, uint8_t* found,
                                       uint8_t existingOnly);

  // Writes back and lets go of every record of every table, table 1 first.
  void PurgeAllRecordTables();
  // The attack tracking's reset: the table's records written back and let go
  // (a held record is written again by its last release).
  void FlushNetworkSourceRecords();
  void FlushAccountRecords();

  // Calls `visitor` on every account record in memory (table lock held
  // shared) while it answers non-negative, then on every stored account
  // record (a temporary record, no lock held). Answers the last status;
  // 0x80000109 for a store too old to enumerate.
  using AccountVisitor = std::function<int32_t(AccountRecord&)>;
  int32_t ForEachAccountRecord(const AccountVisitor& visitor);
  // Deletes the stored copy of every network source, in memory or stored,
  // whose window holds at least `threshold` attempts.
  int32_t VisitNetworkSourceRecords(uint32_t threshold);
  // The same walk over the data-control records.
  using DataControlVisitor = std::function<int32_t(DataControlRecord&)>;
  int32_t VisitDataControlRecords(const DataControlVisitor& visitor);
  // Clears the mask's bits of every data-control record's flag word, in
  // memory and stored. High bit 0x01000000 also empties the in-memory text,
  // high bit 0x04000000 the stored one.
  int32_t ClearDataControlRecordFlags(uint32_t maskLow, uint32_t maskHigh);
  // Lets go of every data-control record (nothing written) and clears the
  // store's table (0x80000109 below store version 7).
  int32_t ClearDataControlRecords();
  // Deletes a stored record; takes no table lock, so it may be called from
  // a visitor or a store enumeration.
  void DeleteStoreRecord(uint32_t id);

  size_t RecordCount(RecordTableId table) const;

 private:
  explicit RecordTableSet(const AgentInterfaceTable* agent);
  AgentRecordStore* Store() const;
  uint32_t StoreVersion() const;

  const AgentInterfaceTable* m_agent;
  std::unique_ptr<RecordTable<FileRecord, Md5Key>> m_files;
  std::unique_ptr<RecordTable<PathRecord, uint64_t>> m_paths;
  std::unique_ptr<RecordTable<DataControlRecord, uint64_t>> m_dataControl;
  std::unique_ptr<RecordTable<NetworkSourceRecord, uint64_t>> m_networkSources;
  std::unique_ptr<RecordTable<AccountRecord, uint64_t>> m_accounts;
  std::unique_ptr<RecordTable<StateRecord, Md5Key>> m_states;
};

// Gives a reference back. newState 0 keeps the release state; otherwise it
// becomes newState unless it is already 2 (final). The release that brings
// the count to 0 evicts the table's unreferenced records when it holds more
// than 200; the last release of a detached record frees it. Null: nothing.
void ReleaseFileRecord(FileRecord* record, uint32_t newState);
void ReleasePathRecord(PathRecord* record, uint32_t newState);
void ReleaseDataControlRecord(DataControlRecord* record, uint32_t newState);
void ReleaseNetworkSourceRecord(NetworkSourceRecord* record, uint32_t newState);
void ReleaseAccountRecord(AccountRecord* record, uint32_t newState);
void ReleaseStateRecord(StateRecord* record, uint32_t newState);

}  // namespace Vexo::Controller
