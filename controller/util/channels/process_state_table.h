// ProcessStateTable: what the controller learned about the acting process
// and the object of its last answers, kept for the 100 newest canonical
// paths so that a sample the host later restores to one of those paths can
// be described completely (RefreshFromOperation completes the host's item
// from the stored record).
//
// The operation side (filling a record from an operation, re-attributing an
// item to the parent process) belongs to the controller core, which hands
// its parts in as functions.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Vexo::Controller {

inline constexpr size_t kProcessStateTableLimit = 100;
inline constexpr uint32_t kResultCodeNotSet = 26;
inline constexpr uint32_t kClassificationReattribute = 31;

// One side of an answered operation.
struct ProcessStatePart {
  uint64_t key = 0;
  std::u16string path;
  uint64_t flags = 0;
  uint64_t value = 0;
  int64_t size = 0;
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  uint8_t state = 0;
};

struct ProcessStateRecord {
  ProcessStatePart process;
  ProcessStatePart object;
  uint32_t detectionCode = 0;
  uint32_t resultCode = kResultCodeNotSet;
  uint32_t classification = 0;
  std::u16string user;
  uint8_t useCount = 1;
  std::u16string commandLine;
};

// One side of the restored-sample item: hashes as lower-case hexadecimal
// texts.
struct RestoredSampleSide {
  std::u16string md5Text;
  std::u16string blake2sText;
  std::u16string sha256Text;
  std::u16string path;
  uint64_t flags = 0;
  uint64_t key = 0;
  uint8_t state = 0;
};

// What the restored-path follow-up fills from the host's notification.
struct RestoredSampleItem {
  RestoredSampleSide process;
  RestoredSampleSide object;  // object.path is the lookup key
  uint64_t fileSize = 0;
  uint64_t value = 0;
  uint32_t classification = 0;
  uint32_t resultCode = kResultCodeNotSet;
  uint32_t detectionCode = 0;  // 0 or 0xFFFFFFFF: not set
  std::u16string user;
  std::u16string commandLine;
  std::string narrowText;
};

class ProcessStateTable {
 public:
  // Fills a record from the answered operation (outside the map lock).
  using FillRecord = std::function<void(ProcessStateRecord&)>;
  // The item handed to the tracked-file-operation list, and the move of the
  // acting process to the object side with its parent as the new process.
  using ItemAction = std::function<void(RestoredSampleItem&)>;

  // Adds a record under `key` filled by `fill` (use count 1), or refills the
  // stored record and adds 1 to its use count. The 101st key evicts the
  // oldest first-inserted key.
  void AddOrUpdate(const std::u16string& key, const FillRecord& fill);

  // Completes the item from the record of its object path, then subtracts 1
  // from the record's use count and forgets it at 0. Nothing without a
  // record.
  void RefreshFromOperation(RestoredSampleItem& item, const ItemAction& recordTracked,
                            const ItemAction& reattributeToParent);

  // For tests and diagnostics: the stored record of a key.
  bool Find(const std::u16string& key, ProcessStateRecord* out) const;
  size_t Size() const;

 private:
  std::mutex m_tableLock;        // taken first, over a whole add, update or refresh
  mutable std::mutex m_mapLock;  // around map accesses only
  std::unordered_map<std::u16string, ProcessStateRecord> m_records;
  std::deque<std::u16string> m_keys;  // newest first
};

// Copies what the item's side lacks from a stored part: the path (when
// `copyPath`), the key, each empty hash text unless the stored hash is all
// zero; the flags are OR-ed in.
void FillMissingFields(const ProcessStatePart& source, RestoredSampleSide& side, bool copyPath);

// The process-wide table, made when the library loads.
ProcessStateTable& TheProcessStateTable();

}  // namespace Vexo::Controller
