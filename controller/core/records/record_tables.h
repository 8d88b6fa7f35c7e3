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
// Network-source and account records: their holders change the image and the
// attempt window under the record's field lock, and a write-back copies both
// under it, so what is stored is one state of the record. The field lock is
// taken after a table lock, never before one: a holder releases the record
// only after letting the field lock go.
//
// File records: the setters and readers below, and the operations' record
// services, change or read the image and the modified byte under the
// record's field lock, and a write-back copies the image under it; none of
// them takes a table lock or calls out while holding it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/core/library/agent_interfaces.h"
#include "controller/core/records/attempt_windows.h"
#include "controller/core/records/record_layouts.h"
#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Controller {

// Release states.
inline constexpr uint32_t kReleaseUnchanged = 0;
inline constexpr uint32_t kReleaseModified = 1;
inline constexpr uint32_t kReleaseRemoved = 2;

// Statuses of the tables.
inline constexpr int32_t kRecordStatusFailed = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t kRecordStatusStoreTooOld = static_cast<int32_t>(0x80000109u);

// A table releases unreferenced records once it holds more than this many.
inline constexpr size_t kRecordTableLimit = 200;

class RecordTableBase;

// What every record begins with. The reference count changes only
// atomically; its top bit marks a record detached from its table.
struct RecordHeader {
  std::atomic<uint32_t> referenceCount{0};
  std::atomic<uint32_t> releaseState{kReleaseUnchanged};
  uint32_t storeId = 0;            // 0: no stored copy
  RecordTableBase* table = nullptr;  // null: a temporary record of a visit
  // The table's list of records whose count went to 0 (guarded by the
  // table's idle lock), so that an eviction finds them without walking the
  // table; and the record's key where the table keeps it.
  RecordHeader* idlePrevious = nullptr;
  RecordHeader* idleNext = nullptr;
  bool idleLinked = false;
  const void* tableKey = nullptr;
  // Set by a flush that let the record go while it was held: its last
  // release writes it back to this store and closes its use.
  AgentRecordStore* pendingStore = nullptr;

  uint32_t References() const;
  uint32_t ReleaseState() const { return releaseState.load(std::memory_order_acquire); }
};

// The field lock of a file record: held only for a copy or a change of a few
// fields, never around a call out or another lock, so a taker that finds it
// held waits briefly, giving its core away meanwhile, rather than sleeping.
// Taking and letting go cost one atomic exchange and one store: every
// operation reads a record's fields a score of times.
class RecordFieldLock {
 public:
  void lock() {
    while (m_held.exchange(true, std::memory_order_acquire)) {
      while (m_held.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  bool try_lock() {
    return !m_held.load(std::memory_order_relaxed) && !m_held.exchange(true, std::memory_order_acquire);
  }
  void unlock() { m_held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_held{false};
};

struct FileRecord : RecordHeader {
  FileRecord(std::span<const uint8_t> from, uint8_t modifiedByte);
  // Guards image and modified: held around every change of them, a read of
  // fields that must agree, and a write-back's copy of the image.
  mutable RecordFieldLock fieldLock;
  std::array<uint8_t, kFileImageSize> image{};
  uint8_t modified = 0;
};

struct PathRecord : RecordHeader {
  explicit PathRecord(std::span<const uint8_t> from);
  std::array<uint8_t, kPathImageSize> image{};
  uint8_t modified = 0;
  // Memory only: 11 once the file was sent for analysis (0 when made).
  std::atomic<uint32_t> submissionStatus{0};
  // Memory only: the new-file value of the event that made the record.
  uint8_t newFile = 0;
};

struct DataControlRecord : RecordHeader {
  DataControlRecord(std::span<const uint8_t> from, uint8_t modifiedByte);
  std::array<uint8_t, kDataControlImageSize> image{};
  uint8_t modified = 0;
  uint8_t secondByte = 0;
  std::mutex blockLock;  // guards block
  std::vector<uint8_t> block;
  uint32_t markFlags = 0;  // the data-control pass's own flag word; not stored
};

struct NetworkSourceRecord : RecordHeader {
  // The window is loaded from the image's stored times at `now`.
  NetworkSourceRecord(std::span<const uint8_t> from, int64_t now);
  // Guards the image; held around a holder's change of image and window
  // together and around a write-back's copy of them.
  std::mutex fieldLock;
  AttemptWindow window{kNetworkSourceAttemptCap};
  std::array<uint8_t, kNetworkSourceImageSize> image{};
};

struct AccountRecord : RecordHeader {
  AccountRecord(std::span<const uint8_t> from, int64_t now);
  // As in the network-source record.
  std::mutex fieldLock;
  AttemptWindow window{kAccountAttemptCap};
  std::array<uint8_t, kAccountImageSize> image{};
};

struct StateRecord : RecordHeader {
  explicit StateRecord(std::span<const uint8_t> from);
  std::array<uint8_t, kStateImageSize> image{};
};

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

// Record setters (each marks the record modified only as its comment says).
// MD5 (field 2): false for an all-zero MD5; modified when it differs.
bool SetFileRecordMd5(FileRecord& record, const uint8_t md5[16]);
// BLAKE2s-256 (field 16) and SHA-256 (memory only): when not all zero and
// different; modified.
void SetFileRecordBlake2(FileRecord& record, const uint8_t value[32]);
void SetFileRecordAuxHash(FileRecord& record, const uint8_t value[32]);
// Status (field 9): nothing when equal or already final (4); status 4 sets
// flag bit 0x10000000.
void SetFileRecordStatus(FileRecord& record, uint32_t status);
// The flag rule: nothing when every bit is set; 0x4000 alone replaces
// 0x8000; 0x8000 alone is ignored while 0x4000 is set; else OR. Modified
// unless nothing was to do.
void SetFileRecordFlagBits(FileRecord& record, uint32_t maskLow, uint32_t maskHigh);
// State byte (field 4): nothing when equal; else modified; a non-zero state
// is stored (1 and 8 clear flag bit 0x800); 0 only over a state other than
// 1 and 8.
void SetFileRecordState(FileRecord& record, uint8_t state);
// Short text (field 13): at most 39 units; modified when they differ.
void SetFileRecordShortText(FileRecord& record, std::u16string_view text);
// The short text up to its NUL (at most 39 units).
std::u16string FileRecordShortText(const FileRecord& record);
// The flag rule on a path record; the modified byte is not touched.
void SetPathRecordFlags(PathRecord& record, uint32_t maskLow, uint32_t maskHigh);

// Read under the record's field lock: never called with it held.
uint64_t FileRecordFlags(const FileRecord& record);
uint64_t PathRecordFlags(const PathRecord& record);
uint64_t DataControlRecordFlags(const DataControlRecord& record);

// The flag words as the services bridges answer them: 64 bits (low word
// first), and 0 / nothing for a record they were handed as null.
inline uint64_t FileRecordFlagsOf(const FileRecord* record) { return record != nullptr ? FileRecordFlags(*record) : 0; }
inline uint64_t PathRecordFlagsOf(const PathRecord* record) { return record != nullptr ? PathRecordFlags(*record) : 0; }
inline void SetFileRecordFlagWord(FileRecord* record, uint64_t bits) {
  if (record != nullptr) SetFileRecordFlagBits(*record, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
}
inline void SetPathRecordFlagWord(PathRecord* record, uint64_t bits) {
  if (record != nullptr) SetPathRecordFlags(*record, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
}

// The data-control record's own operations.
struct TrackedRecord {
  // ORs bits into the flag word; modified when it changed.
  static void AddFlags(DataControlRecord& record, uint32_t low, uint32_t high);
  // Assigns the flag word; marks the record modified when it changed (an
  // earlier mark stays).
  static void SetFlags(DataControlRecord& record, uint32_t low, uint32_t high);
  // Replaces the attached block with a copy (empty frees it); modified.
  static void SetBuffer(DataControlRecord& record, std::span<const uint8_t> data);
  // At most 100 units into the text (field 19); modified.
  static void SetShortName(DataControlRecord& record, std::u16string_view text);
  // At most 260 units into the path (field 17); modified.
  static void SetPath(DataControlRecord& record, std::u16string_view path);
};

}  // namespace Vexo::Controller
