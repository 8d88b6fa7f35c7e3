/*
 * Serves GetOLInterface from one process-wide AgentModel held behind one recursive lock. It hands
 * out three static tables of plain functions (record store, log sink, path service), and every
 * table entry reads or changes that model. The Vexo::Agent functions outside the anonymous
 * namespace stage answers into the model and read back what the tables were asked. Stored records
 * are kept by id, with a multimap index by table and key and per-table counts that AddRecord and
 * RemoveRecord keep in step. Sink lines go into a ReceivedLineRecord, and callbacks and the line
 * observer run with the lock released, on copies taken under it.
 */
#include "platform/maker/kvxolag/kvxolag.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/maker/kvxolag/agent_state.h"

namespace Vexo::Agent {
namespace {

// One stored record: its table, the key bytes it was made or staged with (any length when staged;
// finds give 8 or 16), and its fields by field number, each holding the bytes last written to it.
struct Record {
  uint32_t storeTable = 0;
  std::vector<uint8_t> key;
  std::map<uint32_t, std::vector<uint8_t>> fields;
};

// The lines the sink received, in order. Their bytes are kept back to back
// in large blocks, so that a line costs no heap block of its own and
// nothing is moved as the record grows. Forgotten lines leave their blocks
// and entries' room to the lines that follow.
class ReceivedLineRecord {
 public:
  // Example: with a block holding 65,535 bytes of a 64 KiB capacity, a 1-byte line ends it
  // exactly, an empty line still fits, and a following 40,000-byte line moves on to the next
  // block.
  void Append(uint32_t recordType, std::string_view text) {
    for (;;) {
      if (m_current == m_blocks.size()) {
        // A fresh block reserves at least 64 KiB, or the line's length if that is longer, so a
        // line longer than a block still lies whole in one block.
        m_blocks.emplace_back().reserve(std::max(kBlockBytes, text.size()));
        break;
      }
      std::string& block = m_blocks[m_current];
      // The line fits in the room left, so appending it does not reallocate the block and its
      // earlier bytes stay where they are.
      if (block.capacity() - block.size() >= text.size()) break;
      if (block.empty()) {  // an emptied block too small for a long line
        block.reserve(text.size());
        break;
      }
      // A non-empty block without room is left as it is and the next one tried; an emptied block
      // is never skipped, so after Forget the old blocks are refilled in order before any new one
      // is added.
      ++m_current;
    }
    std::string& block = m_blocks[m_current];
    // The entry keeps the block's index and an offset rather than a pointer: m_blocks may
    // reallocate as it grows, which can move the strings it holds.
    m_entries.push_back({recordType, m_current, block.size(), text.size()});
    block.append(text);
  }

  // Copies every line out, in the order sent, as its own string, so the result stays valid after
  // later Appends or a Forget.
  std::vector<ReceivedLine> Lines() const {
    std::vector<ReceivedLine> lines;
    lines.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
      lines.push_back({entry.recordType, m_blocks[entry.block].substr(entry.offset, entry.size)});
    }
    return lines;
  }

  // Empties each block but keeps the block strings in m_blocks, so the next Appends refill block 0
  // onward; with the entries gone, Lines answers nothing until the next Append.
  void Forget() {
    for (std::string& block : m_blocks) block.clear();
    m_entries.clear();
    m_current = 0;
  }

 private:
  // The least a newly added block reserves.
  static constexpr size_t kBlockBytes = 64 * 1024;
  struct Entry {
    uint32_t recordType;
    size_t block;
    size_t offset;
    size_t size;
  };
  std::vector<std::string> m_blocks;  // each filled up to its capacity at most
  size_t m_current = 0;               // the block being filled
  // One entry per line in send order; an empty line has an entry too, with size 0.
  std::vector<Entry> m_entries;
};

// The stored records by store table and key, as a store indexes them: a
// find costs a search, not a walk of the store. Records staged twice under
// one key keep their id order (the lowest id is found first). A find looks
// the caller's key up where it lies (a view), with no copy of it.
using RecordIndexKey = std::pair<uint32_t, std::vector<uint8_t>>;
// A table and a borrowed span of key bytes, used to search the index without building a
// RecordIndexKey; the span must outlive the search.
struct RecordKeyView {
  uint32_t storeTable = 0;
  std::span<const uint8_t> bytes;
};
// Table first, then the key's bytes in the order a vector's comparison gives.
struct RecordIndexOrder {
  using is_transparent = void;
  // The overloads let one operator() compare a stored key with a view in either order, as the
  // transparent find and equal_range of the index need.
  static std::span<const uint8_t> BytesOf(const RecordIndexKey& key) { return key.second; }
  static std::span<const uint8_t> BytesOf(const RecordKeyView& key) { return key.bytes; }
  static uint32_t TableOf(const RecordIndexKey& key) { return key.first; }
  static uint32_t TableOf(const RecordKeyView& key) { return key.storeTable; }
  template <typename Left, typename Right>
  bool operator()(const Left& left, const Right& right) const {
    if (TableOf(left) != TableOf(right)) return TableOf(left) < TableOf(right);
    const std::span<const uint8_t> a = BytesOf(left);
    const std::span<const uint8_t> b = BytesOf(right);
    // A key that is a prefix of another sorts first and is not equivalent to it: {1,0,0,0} and
    // {1,0,0,0,0,0,0,0} in one table are two different keys.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Everything the agent answers and everything it was asked; the single instance lives in Model()
// and is read or changed only under Lock().
struct AgentModel {
  std::map<uint32_t, Record> records;  // by id
  // One entry per record, from table and key to id; records staged twice under one key have one
  // entry each.
  std::multimap<RecordIndexKey, uint32_t, RecordIndexOrder> index;
  std::map<uint32_t, uint32_t> tableCounts;  // records per store table
  // Ids start at 1 and only grow, so 0 is never an id and a record made after a removal never
  // takes the removed record's id.
  uint32_t nextId = 1;
  // Successful finds minus CloseRecord calls, never taken below 0 by CloseRecord.
  uint32_t openUses = 0;
  // Offered version per interface id; an id mapped to no value is withdrawn and GetOLInterface
  // refuses it.
  std::map<uint32_t, std::optional<uint32_t>> versions;
  ReceivedLineRecord lines;
  // The record types whose delivery was asked for, each once, in the order
  // first asked: a request for a type already asked for is the same
  // request, so the record stays as small as the set of types however long
  // the agent runs; the count keeps how many requests came.
  std::vector<uint32_t> deliveries;
  uint64_t deliveryRequests = 0;
  uint32_t nudges = 0;
  std::vector<std::string> kind99;
  // While negative, SendLine refuses every line with this value.
  int32_t sinkStatus = kStatusOk;
  // Held by a counted pointer: a line takes a hold of it (one increment)
  // instead of a copy of the function.
  std::shared_ptr<const std::function<void(uint32_t, std::string_view)>> observer;
  // Answers for IsPathKnown by exact path; a path set to false answers like an unknown one.
  std::map<std::u16string, bool> knownPaths;
  bool pathServiceReady = true;
  // Every non-null path IsPathKnown was asked, in order, duplicates kept.
  std::vector<std::u16string> askedPaths;
  // Staged AnalyzePath answers by exact path, copied into the caller's block.
  std::map<std::u16string, std::vector<uint8_t>> pathAnalyses;
  // Every AnalyzePath call that had a path and a block, answered or not.
  std::vector<PathAnalysisRequest> analysisRequests;
  // Listed exactly as set, in this order, by EnumerateMarkedPaths.
  std::vector<std::pair<std::u16string, uint64_t>> markedPaths;
};

// A model as the agent starts: no records, ids from 1, the sink accepting lines, the path service
// ready, and the three interfaces offered at versions 10, 2 and 2.
AgentModel FreshModel() {
  AgentModel model;
  model.versions = {{kRecordStoreInterface, 10u}, {kLogInterface, 2u}, {kPathServiceInterface, 2u}};
  return model;
}

// The agent's state and its lock. The observer is called outside the lock,
// so that it may read the state again.
std::recursive_mutex& Lock() {
  // A recursive mutex lets a thread that already holds the lock take it again instead of
  // deadlocking.
  static std::recursive_mutex lock;
  return lock;
}
AgentModel& Model() {
  // Built on first use; ResetAgentForTesting assigns a new value to this same object, so
  // references taken from Model() stay valid across a reset.
  static AgentModel model = FreshModel();
  return model;
}

// Every change of the stored records goes through these two, which keep the
// index and the counts with them.
uint32_t AddRecord(AgentModel& model, Record record) {
  // The index takes its own copy of the key before the record is moved into the map; after the
  // move the key could no longer be read from record.
  const uint32_t id = model.nextId++;
  model.index.emplace(RecordIndexKey{record.storeTable, record.key}, id);
  ++model.tableCounts[record.storeTable];
  model.records[id] = std::move(record);
  return id;
}

void RemoveRecord(AgentModel& model, std::map<uint32_t, Record>::iterator entry) {
  const Record& record = entry->second;
  // Several index entries may share a table and key (records staged twice), so only the one naming
  // this id is erased.
  auto [first, last] = model.index.equal_range(RecordKeyView{record.storeTable, record.key});
  for (auto indexed = first; indexed != last; ++indexed) {
    if (indexed->second == entry->first) {
      model.index.erase(indexed);
      break;
    }
  }
  // A table's count is erased when it reaches 0, so CountRecords answers 0 from its absence and
  // the count map holds only tables with records.
  if (auto counted = model.tableCounts.find(record.storeTable); counted != model.tableCounts.end()) {
    if (--counted->second == 0) model.tableCounts.erase(counted);
  }
  // Erased last: record, and the key bytes the view spans, live inside this entry.
  model.records.erase(entry);
}

// Answers false and changes nothing for an unknown id.
bool RemoveRecord(AgentModel& model, uint32_t id) {
  const auto entry = model.records.find(id);
  if (entry == model.records.end()) return false;
  RemoveRecord(model, entry);
  return true;
}

// Lays both halves out little-endian, low half first: low 0x11223344 and high 0x55667788 give 44
// 33 22 11 88 77 66 55.
std::array<uint8_t, 8> KeyOf(uint32_t low, uint32_t high) {
  std::array<uint8_t, 8> key{};
  for (int i = 0; i < 4; ++i) {
    key[i] = static_cast<uint8_t>(low >> (8 * i));
    key[4 + i] = static_cast<uint8_t>(high >> (8 * i));
  }
  return key;
}

// On a hit *id is the existing record and found is 1; on a miss found is 0 and either the call
// fails (existingOnly) or a record with a copy of the key is made. Each success counts one open
// use, to be ended by CloseRecord.
int32_t Find(uint32_t storeTable, std::span<const uint8_t> key, uint32_t* id, uint8_t existingOnly, uint8_t* found) {
  if (id == nullptr) return kStatusFailed;
  std::lock_guard hold(Lock());
  AgentModel& model = Model();
  // The view searches with the caller's bytes; a vector is built only when a record has to be
  // made.
  if (const auto hit = model.index.find(RecordKeyView{storeTable, key}); hit != model.index.end()) {
    *id = hit->second;
    if (found != nullptr) *found = 1;
    ++model.openUses;
    return kStatusOk;
  }
  if (found != nullptr) *found = 0;
  // With existingOnly a miss leaves *id as it was and counts no use.
  if (existingOnly != 0) return kStatusNoRecord;
  *id = AddRecord(model, Record{storeTable, std::vector<uint8_t>(key.begin(), key.end()), {}});
  ++model.openUses;
  return kStatusOk;
}

// Tables 1 and 7 read exactly 16 bytes from key; tables 2, 3, 5 and 6 build their 8 bytes with
// KeyOf.
int32_t FindFile(const uint8_t* key, uint32_t* id, uint8_t existingOnly, uint8_t* found) {
  if (key == nullptr) return kStatusFailed;
  return Find(1, std::span<const uint8_t>(key, 16), id, existingOnly, found);
}
int32_t FindPath(uint32_t low, uint32_t high, uint32_t* id, uint8_t existingOnly, uint8_t* found) {
  return Find(2, KeyOf(low, high), id, existingOnly, found);
}
int32_t FindDataControl(uint32_t low, uint32_t high, uint32_t* id, uint8_t existingOnly, uint8_t* found) {
  return Find(3, KeyOf(low, high), id, existingOnly, found);
}
int32_t FindNetworkSource(uint32_t low, uint32_t high, uint32_t* id, uint8_t existingOnly, uint8_t* found) {
  return Find(5, KeyOf(low, high), id, existingOnly, found);
}
int32_t FindAccount(uint32_t low, uint32_t high, uint32_t* id, uint8_t existingOnly, uint8_t* found) {
  return Find(6, KeyOf(low, high), id, existingOnly, found);
}
int32_t FindState(const uint8_t* key, uint32_t* id, uint8_t existingOnly, uint8_t* found) {
  if (key == nullptr) return kStatusFailed;
  return Find(7, std::span<const uint8_t>(key, 16), id, existingOnly, found);
}

int32_t ReadField(uint32_t id, uint32_t field, void* buffer, uint32_t* size) {
  // A null buffer is allowed only with no room, which reads an empty field or learns a larger
  // field's size without copying.
  if (size == nullptr || (buffer == nullptr && *size != 0)) return kStatusFailed;
  std::lock_guard hold(Lock());
  const auto record = Model().records.find(id);
  if (record == Model().records.end()) return kStatusNoRecord;
  const auto value = record->second.fields.find(field);
  if (value == record->second.fields.end()) {
    *size = 0;
    return kStatusNoRecord;
  }
  // Example: an 8-byte field read with room 4 copies nothing, sets *size to 8 and answers
  // kStatusTooSmall, so the caller can retry with 8.
  if (value->second.size() > *size) {
    *size = static_cast<uint32_t>(value->second.size());
    return kStatusTooSmall;
  }
  // A field of 0 bytes has no bytes to copy (and no storage to copy from).
  if (!value->second.empty()) std::memcpy(buffer, value->second.data(), value->second.size());
  *size = static_cast<uint32_t>(value->second.size());
  return kStatusOk;
}

// Creates the field or replaces its bytes with *size bytes from data; *size is read, never
// written. The record must already exist, made by a find or staged.
int32_t WriteField(uint32_t id, uint32_t field, const void* data, uint32_t* size) {
  if (size == nullptr || (data == nullptr && *size != 0)) return kStatusFailed;
  std::lock_guard hold(Lock());
  const auto record = Model().records.find(id);
  if (record == Model().records.end()) return kStatusNoRecord;
  const auto* bytes = static_cast<const uint8_t*>(data);
  record->second.fields[field].assign(bytes, bytes + *size);
  return kStatusOk;
}

uint32_t CountRecords(uint32_t storeTable) {
  std::lock_guard hold(Lock());
  const auto counted = Model().tableCounts.find(storeTable);
  return counted != Model().tableCounts.end() ? counted->second : 0;
}

// Ends one open use and, with state 2, removes the stored record at once.
int32_t CloseRecord(uint32_t id, uint32_t state) {
  std::lock_guard hold(Lock());
  AgentModel& model = Model();
  if (model.openUses > 0) --model.openUses;
  if (state == 2) RemoveRecord(model, id);
  // State 2 answers kStatusOk even for an id already gone; any other state answers kStatusNoRecord
  // for an unknown id, after the use has still been counted off.
  return model.records.count(id) != 0 || state == 2 ? kStatusOk : kStatusNoRecord;
}

// The callback may read, write and delete records: the ids are taken first
// and a record deleted meanwhile is skipped.
int32_t EnumerateRecords(uint32_t storeTable, AgentStoreRecordCallback callback, void* context) {
  if (callback == nullptr) return kStatusFailed;
  // Ids are gathered in ascending id order under the lock, and the lock is released before any
  // callback runs.
  std::vector<uint32_t> ids;
  {
    std::lock_guard hold(Lock());
    for (const auto& [id, record] : Model().records) {
      if (record.storeTable == storeTable) ids.push_back(id);
    }
  }
  int32_t status = kStatusOk;
  for (uint32_t id : ids) {
    {
      std::lock_guard hold(Lock());
      // Checked under the lock just before the call; the callback itself runs unlocked so it can
      // call back into the store.
      if (Model().records.count(id) == 0) continue;
    }
    // Callback answers do not stop the walk; only the last one called is returned, kStatusOk when
    // none ran.
    status = callback(id, context);
  }
  return status;
}

int32_t DeleteRecord(uint32_t id) {
  std::lock_guard hold(Lock());
  return RemoveRecord(Model(), id) ? kStatusOk : kStatusNoRecord;
}

int32_t ClearTable(uint32_t storeTable) {
  std::lock_guard hold(Lock());
  AgentModel& model = Model();
  for (auto entry = model.records.begin(); entry != model.records.end();) {
    // next is taken before RemoveRecord erases entry, which invalidates that iterator.
    const auto next = std::next(entry);
    if (entry->second.storeTable == storeTable) RemoveRecord(model, entry);
    entry = next;
  }
  return kStatusOk;
}

// Fills the table slots no caller uses; it ignores everything and fails.
int32_t NotCalled() { return kStatusFailed; }

int32_t SendLine(uint32_t recordType, const char* text, uint32_t bytes) {
  if (text == nullptr && bytes != 0) return kStatusFailed;
  // The caller's bytes stay put for the whole call: the record copies them
  // once and the observer reads them where they are.
  const std::string_view line = text == nullptr ? std::string_view() : std::string_view(text, bytes);
  std::shared_ptr<const std::function<void(uint32_t, std::string_view)>> observer;
  {
    std::lock_guard hold(Lock());
    AgentModel& model = Model();
    // A refused line is neither recorded nor shown to the observer.
    if (model.sinkStatus < 0) return model.sinkStatus;
    model.lines.Append(recordType, line);
    // The observer is copied under the lock, so a SetLineObserver in between cannot destroy the
    // function this call is about to run.
    observer = model.observer;
  }
  // Runs after the line is recorded and with the lock released, so the observer already finds its
  // line in the record.
  if (observer != nullptr) (*observer)(recordType, line);
  return kStatusOk;
}

void RequestDelivery(uint32_t recordType) {
  std::lock_guard hold(Lock());
  AgentModel& model = Model();
  ++model.deliveryRequests;
  // A linear search suffices: deliveries holds each record type once.
  if (std::find(model.deliveries.begin(), model.deliveries.end(), recordType) == model.deliveries.end()) {
    model.deliveries.push_back(recordType);
  }
}

void Nudge() {
  std::lock_guard hold(Lock());
  ++Model().nudges;
}

// Kind-99 lines bypass the sink status, the line record and the observer; a null text with no
// bytes is kept as an empty string.
int32_t SendKind99Line(const char* text, uint32_t bytes) {
  if (text == nullptr && bytes != 0) return kStatusFailed;
  std::lock_guard hold(Lock());
  Model().kind99.emplace_back(text == nullptr ? "" : std::string(text, bytes));
  return kStatusOk;
}

uint8_t IsPathKnown(const char16_t* path) {
  if (path == nullptr) return 0;
  std::lock_guard hold(Lock());
  AgentModel& model = Model();
  // Recorded before the answer is looked up, so unknown paths are kept too.
  model.askedPaths.emplace_back(path);
  const auto known = model.knownPaths.find(path);
  return known != model.knownPaths.end() && known->second ? 1 : 0;
}

uint8_t IsReady() {
  std::lock_guard hold(Lock());
  return Model().pathServiceReady ? 1 : 0;
}

// Reads four bytes at offset as a little-endian word; the caller keeps offset + 4 within the
// block. Bytes 0, 0, 1, 0 give 0x10000.
uint32_t BlockWord(const uint8_t* block, uint32_t offset) {
  return uint32_t{block[offset]} | uint32_t{block[offset + 1]} << 8 | uint32_t{block[offset + 2]} << 16 |
         uint32_t{block[offset + 3]} << 24;
}

uint8_t AnalyzePath(const char16_t* path, const char16_t* secondText, uint8_t* block, uint32_t size) {
  if (path == nullptr || block == nullptr) return 0;
  std::lock_guard hold(Lock());
  AgentModel& model = Model();
  // A null secondText is kept as an empty one; the header words stay 0 for a block shorter than 4
  // bytes.
  PathAnalysisRequest request{path, secondText != nullptr ? secondText : u"", size, 0, 0};
  if (size >= 4) {
    // Both words are read before any answer is copied in, so they are the caller's header and not
    // the answer's bytes.
    request.leadingWord = BlockWord(block, 0);
    request.trailingWord = BlockWord(block, size - 4);
  }
  model.analysisRequests.push_back(std::move(request));
  const auto answer = model.pathAnalyses.find(path);
  if (answer == model.pathAnalyses.end()) return 0;
  // At most size bytes are written: a 12-byte answer into an 8-byte block fills the 8 and stops; a
  // shorter answer leaves the rest of the block as the caller wrote it.
  std::copy_n(answer->second.begin(), std::min<size_t>(answer->second.size(), size), block);
  return 1;
}

int32_t EnumerateMarkedPaths(AgentMarkedPathCallback callback, void* context) {
  if (callback == nullptr) return kStatusFailed;
  // The callback runs outside the lock: it may reach the record store.
  std::vector<std::pair<std::u16string, uint64_t>> paths;
  {
    std::lock_guard hold(Lock());
    // A copy, so the callback walks a fixed list even if SetMarkedPaths runs meanwhile.
    paths = Model().markedPaths;
  }
  for (const auto& [path, value] : paths) {
    // A negative answer ends the listing, yet the listing still answers kStatusOk.
    if (callback(path.c_str(), value, context) < 0) break;
  }
  return kStatusOk;
}

// Positional initialisation: the entries must stay in the order AgentRecordStore declares them,
// with NotCalled in the unused slots.
AgentRecordStore g_recordStore{&FindFile,     &FindPath,          &ReadField,        &WriteField,
                               &CountRecords, &CloseRecord,       &EnumerateRecords, &NotCalled,
                               &DeleteRecord, &FindDataControl,   &NotCalled,        &NotCalled,
                               &ClearTable,   &FindNetworkSource, &FindAccount,      &FindState};
// The log table has no unused slot; the path service's fourth slot is NotCalled.
AgentLogInterface g_logInterface{&SendLine, &RequestDelivery, &Nudge, &SendKind99Line};
AgentPathService g_pathService{&IsPathKnown, &IsReady, &AnalyzePath, &NotCalled, &EnumerateMarkedPaths};

}  // namespace

// Replaces the whole model, dropping records, lines, staged answers and the observer; the function
// tables are not part of it, so pointers bound before a reset still work.
void ResetAgentForTesting() {
  std::lock_guard hold(Lock());
  Model() = FreshModel();
}

// std::nullopt withdraws the interface; a value sets the version GetOLInterface reports. An id
// GetOLInterface's switch does not handle still fails whatever it maps to.
void SetInterfaceVersion(uint32_t id, std::optional<uint32_t> version) {
  std::lock_guard hold(Lock());
  Model().versions[id] = version;
}

// Makes a record directly, without counting a use; a field number given twice keeps the later
// bytes, and keys of any length may be staged.
uint32_t StageRecord(uint32_t storeTable, std::vector<uint8_t> key, std::vector<StoredField> fields) {
  std::lock_guard hold(Lock());
  Record record{storeTable, std::move(key), {}};
  for (StoredField& field : fields) record.fields[field.field] = std::move(field.bytes);
  return AddRecord(Model(), std::move(record));
}

// In id order, each record's fields in ascending field number.
std::vector<StoredRecord> StoredRecords(uint32_t storeTable) {
  std::lock_guard hold(Lock());
  std::vector<StoredRecord> result;
  for (const auto& [id, record] : Model().records) {
    if (record.storeTable != storeTable) continue;
    StoredRecord stored{id, record.storeTable, record.key, {}};
    for (const auto& [field, bytes] : record.fields) stored.fields.push_back({field, bytes});
    result.push_back(std::move(stored));
  }
  return result;
}

uint32_t OpenRecordUses() {
  std::lock_guard hold(Lock());
  return Model().openUses;
}

std::vector<ReceivedLine> ReceivedLines() {
  std::lock_guard hold(Lock());
  return Model().lines.Lines();
}

void ForgetReceivedLines() {
  std::lock_guard hold(Lock());
  Model().lines.Forget();
}

std::vector<uint32_t> DeliveryRequests() {
  std::lock_guard hold(Lock());
  return Model().deliveries;
}

uint64_t DeliveryRequestCount() {
  std::lock_guard hold(Lock());
  return Model().deliveryRequests;
}

uint32_t NudgeCount() {
  std::lock_guard hold(Lock());
  return Model().nudges;
}

std::vector<std::string> Kind99Lines() {
  std::lock_guard hold(Lock());
  return Model().kind99;
}

void SetSinkStatus(int32_t status) {
  std::lock_guard hold(Lock());
  Model().sinkStatus = status;
}

// Binds the sink through GetOLInterface, so a withdrawn sink gives nullptr; the version is
// discarded.
AgentLogInterface* LogInterface() {
  void* iface = nullptr;
  uint32_t version = 0;
  if (GetOLInterface(kLogInterface, &iface, &version) < 0) return nullptr;
  return static_cast<AgentLogInterface*>(iface);
}

void SetLineObserver(std::function<void(uint32_t, std::string_view)> observer) {
  std::shared_ptr<const std::function<void(uint32_t, std::string_view)>> held;
  // An empty function clears the observer; the new holder is built before the lock is taken.
  if (observer) held = std::make_shared<const std::function<void(uint32_t, std::string_view)>>(std::move(observer));
  std::lock_guard hold(Lock());
  // After the swap held owns the old observer; declared before hold, it is destroyed after the
  // lock is released, and a SendLine still holding its own copy keeps the old function alive until
  // it returns.
  Model().observer.swap(held);
}

void SetPathKnown(std::u16string path, bool known) {
  std::lock_guard hold(Lock());
  Model().knownPaths[std::move(path)] = known;
}

void SetPathServiceReady(bool ready) {
  std::lock_guard hold(Lock());
  Model().pathServiceReady = ready;
}

std::vector<std::u16string> AskedPaths() {
  std::lock_guard hold(Lock());
  return Model().askedPaths;
}

void SetPathAnalysis(std::u16string path, std::vector<uint8_t> answer) {
  std::lock_guard hold(Lock());
  Model().pathAnalyses[std::move(path)] = std::move(answer);
}

std::vector<PathAnalysisRequest> PathAnalysisRequests() {
  std::lock_guard hold(Lock());
  return Model().analysisRequests;
}

void SetMarkedPaths(std::vector<std::pair<std::u16string, uint64_t>> paths) {
  std::lock_guard hold(Lock());
  Model().markedPaths = std::move(paths);
}

}  // namespace Vexo::Agent

extern "C" int32_t GetOLInterface(uint32_t id, void** iface, uint32_t* version) {
  using namespace Vexo::Agent;
  // Both outputs are zeroed first, so every failure below leaves whichever outputs were given at
  // 0.
  if (iface != nullptr) *iface = nullptr;
  if (version != nullptr) *version = 0;
  if (iface == nullptr || version == nullptr) return kStatusFailed;
  std::lock_guard hold(Lock());
  const auto offered = Model().versions.find(id);
  // An id never offered and an id withdrawn with std::nullopt fail alike.
  if (offered == Model().versions.end() || !offered->second) return kStatusFailed;
  switch (id) {
    case kRecordStoreInterface:
      *iface = &g_recordStore;
      break;
    case kLogInterface:
      *iface = &g_logInterface;
      break;
    case kPathServiceInterface:
      *iface = &g_pathService;
      break;
    // An id given a version through SetInterfaceVersion but with no table here still fails.
    default:
      return kStatusFailed;
  }
  *version = *offered->second;
  return kStatusOk;
}
