// The records the record tables hold: the header every record begins with,
// the field lock of a file record and the six record types.
//
// Network-source and account records: their holders change the image and the
// attempt window under the record's field lock, and a write-back copies both
// under it, so what is stored is one state of the record. The field lock is
// taken after a table lock, never before one: a holder releases the record
// only after letting the field lock go.
//
// File records: their setters and readers (record_setters.h), and the
// operations' record services, change or read the image and the modified
// byte under the record's field lock, and a write-back copies the image under
// it; none of them takes a table lock or calls out while holding it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/records/attempt_windows.h"
#include "controller/core/records/record_layouts.h"

namespace Vexo::Controller {

// Release states.
inline constexpr uint32_t kReleaseUnchanged = 0;
inline constexpr uint32_t kReleaseModified = 1;
inline constexpr uint32_t kReleaseRemoved = 2;

class RecordTableBase;

// What every record begins with. The reference count changes only
// atomically; its top bit marks a record detached from its table.
struct RecordHeader {
  std::atomic<uint32_t> referenceCount{0};
  std::atomic<uint32_t> releaseState{kReleaseUnchanged};
  uint32_t storeId = 0;              // 0: no stored copy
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

}  // namespace Vexo::Controller
