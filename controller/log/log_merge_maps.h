// The log store's merge maps and their two flusher threads. Some line
// families repeat many times: WMI activity seen from one process or machine,
// directory and compound-file operations, application-control verdicts,
// blocked URLs. The first occurrence of a key is written at once by its
// writer; every repeat only counts (and for some maps replaces the stored
// record). The flushers take each map away whole, leave an empty one in its
// place and write one summary line per repeated key with its count.
//
// Keys are HashPathKey values of key texts. Each map is read and changed
// only under its own lock, and a flush holds that lock only for the swap:
// lines are written with no lock of the maps held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "controller/log/merge_records.h"

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// The event filter's verdicts as the WMI merge takes them as its mode.
inline constexpr int32_t kWmiMergeAllow = 0;
inline constexpr int32_t kWmiMergeFilter = 2;
inline constexpr int32_t kWmiMergeQueryGroup = 3;
inline constexpr int32_t kWmiMergeNoFilter = 4;

// A new entry that brings a WMI map to this size wakes its flush; a new
// operation entry above it wakes the operation flush.
inline constexpr size_t kMergeMapFlushSize = 4'096;
// A query group's window, and how long a suppressed group stays suppressed.
inline constexpr int64_t kQueryGroupWindowSeconds = 86'400;
// The event flusher's wait, and the periodic flusher's.
inline constexpr uint32_t kEventFlushWaitMs = 3'600'000;
inline constexpr uint32_t kPeriodicFlushWaitMs = 60'000;
// Every this many rounds the event flusher flushes WMI map A unasked.
inline constexpr uint32_t kWmiMapARounds = 25;

// The key of a merged kind-1 operation: the operation type in decimal, the
// canonical process path and the canonical object path.
uint64_t OperationMergeKey(COperationInfoBase& operation);

// Whether an application-control detection code goes to the classified
// record map.
bool IsClassifiedRecordCode(uint32_t detectionCode);

// The summary lines of a flush.
// A kind-1 line of a merged operation with its count, through the log
// object's road (event filter, validation).
bool WriteMergedOperationLine(COrlendaLog& log, const MergedOperationRecord& record);
// The 55-field kind-99/199 line of a merged record with its count, straight
// to the sink; nothing when the sent-record check refuses it.
bool WriteMergedRecordLine(COrlendaLog& log, const AppControlRecord& record);

// Where a flush writes the lines of the records whose writers belong to the
// system event and blocked-URL lines; an empty member writes through the
// log object (ComposeSystemEventLine, WriteBlockedUrlLine).
struct MergeFlushWriters {
  std::function<void(SystemEventLogRecord&)> systemEvent;
  std::function<void(const BlockedUrlRecord&)> blockedUrl;
};

class LogMergeMaps {
 public:
  // The wake-up signals of the flushers.
  enum FlushSignal : uint32_t {
    kSignalStop = 1u << 0,
    kSignalWmiA = 1u << 1,
    kSignalWmiB = 1u << 2,
    kSignalOperations = 1u << 3,
    kSignalAppControl = 1u << 4,
    kSignalFlushAll = 1u << 5,
  };

  // `log` receives the summary lines (null: none are written).
  explicit LogMergeMaps(COrlendaLog* log);
  // Stops the flushers (their final flushes run) and drops what is left.
  ~LogMergeMaps();
  LogMergeMaps(const LogMergeMaps&) = delete;
  LogMergeMaps& operator=(const LogMergeMaps&) = delete;

  // While set (from the start of the service stop), every merge but
  // IsMergedOperationRepeat answers false at once and keeps nothing.
  void SetStopping(bool stopping) { m_stopping.store(stopping); }
  bool Stopping() const { return m_stopping.load(); }

  // --- Merges ---
  // A kind-45 record with the event filter's verdict as mode and the matched
  // entry's MaxEvents. True: write the line now. Sets the record's
  // repeatCount.
  bool MergeWmiRecord(SystemEventLogRecord& record, int32_t mode, int32_t maxEvents);
  // True when the key is stored: a repeat was counted, write nothing.
  bool IsMergedOperationRepeat(uint64_t key);
  // Stores the record under the key (true when it was there and only
  // counted). The writer writes its line in either case.
  bool MergeOperation(uint64_t key, const MergedOperationRecord& record);
  // True: write the line now; false: merged (or never to be written).
  bool MergeAppControlRecord(const AppControlRecord& record);
  bool MergeClassifiedRecord(const AppControlRecord& record);
  // True when the URL key was new: write the kind-51 line now.
  bool MergeBlockedUrl(const BlockedUrlRecord& record);

  // --- Flushes ---
  // which: 0 map A (filtered and allowed), 1 map B (query groups).
  void FlushWmiMap(int which);
  void FlushOperationMap();
  void FlushAppControlMap();
  void FlushUrlMaps();

  // --- Flusher threads ---
  // Starts the event flusher, then the periodic flusher.
  void StartThreads();
  // Wakes both flushers for their final flushes and joins them, the event
  // flusher first. Returns at once when they do not run.
  void StopThreads();
  bool ThreadsRunning() const { return m_eventThread.joinable() || m_periodicThread.joinable(); }
  // Asks the event flusher to flush every map it owns.
  void SignalFlushAll();

  // Set before the flushers start.
  void SetFlushWriters(MergeFlushWriters writers) { m_writers = std::move(writers); }
  // The signals raised and not yet taken by a flusher.
  uint32_t RaisedSignals();

  // Entries held, for tests and traces.
  size_t WmiMapSize(int which);
  size_t OperationMapSize();
  size_t AppControlMapSize();
  size_t ClassifiedMapSize();
  size_t UrlMapSize();
  bool IsQueryGroupSuppressed(std::u16string_view mergeText);

 private:
  struct QueryGroupTimes {
    std::vector<int64_t> times;  // seconds since 1970, oldest first
    int32_t maxEvents = 0;
  };
  using WmiMap = std::unordered_map<uint64_t, SystemEventLogRecord>;
  using OperationMap = std::unordered_map<uint64_t, MergedOperationRecord>;
  using RecordMap = std::unordered_map<uint64_t, AppControlRecord>;
  using UrlMap = std::unordered_map<uint64_t, BlockedUrlRecord>;

  void Signal(uint32_t flag);
  void EventFlushThread();
  void PeriodicFlushThread();
  // Under m_wmiLock.
  bool RecordQueryGroupTime(int64_t now, uint64_t groupKey, int32_t maxEvents);

  COrlendaLog* const m_log;
  MergeFlushWriters m_writers;
  std::atomic<bool> m_stopping{false};

  std::mutex m_operationLock;
  std::unique_ptr<OperationMap> m_operationMap;
  std::mutex m_wmiLock;
  std::unique_ptr<WmiMap> m_wmiMapA;
  std::unique_ptr<WmiMap> m_wmiMapB;
  std::unordered_map<uint64_t, QueryGroupTimes> m_queryGroupTimes;
  std::unordered_map<uint64_t, int64_t> m_queryGroupSuppressed;
  std::mutex m_appControlLock;
  std::unique_ptr<RecordMap> m_appControlMap;
  std::mutex m_urlLock;
  std::unique_ptr<UrlMap> m_urlMap;
  std::mutex m_recordLock;
  std::unique_ptr<RecordMap> m_classifiedMap;

  std::mutex m_wakeLock;
  std::condition_variable m_wake;
  uint32_t m_wakeFlags = 0;
  std::mutex m_threadsLock;  // start and stop
  std::thread m_eventThread;
  std::thread m_periodicThread;
};

}  // namespace Vexo::Controller
