// The status worker: refreshes queued file records from the host's analysis
// service in the background, about once a second, and keeps the table of
// re-check intervals of configuration item 0x0101200C (re-read every 30th
// round), which the operation records use to decide when a file's knowledge
// is due again.
//
// One worker serves the loaded library at a time, held in the library
// state's slot (shared/status_worker_slot.h): the service start makes and
// starts it, the stop ends it. Its thread sleeps on the process clock and
// wakes at once when the worker is stopped.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/core/records/record_tables.h"
#include "controller/events/analysis_requests.h"

namespace Vexo::Controller {

struct FileKnowledgeRecord;

// Configuration item of the interval text.
inline constexpr uint32_t kRecheckIntervalsItem = 0x0101200C;
// The interval text is never longer than this; a longer one is ignored.
inline constexpr size_t kRecheckIntervalTextLimit = 256;

// One row of the interval table: up to `days` of age, re-check every
// `minutes`.
struct RecheckIntervalRow {
  int32_t days = 0;
  int32_t minutes = 0;
};

// The seven rows in text order: group 1 (rows 0-2), group 2 (3-5), group 3
// (6).
using RecheckIntervalTable = std::array<RecheckIntervalRow, 7>;

// Parses "%d;%d|%d;%d|%d;%d#%d;%d|%d;%d|%d;%d#%d;%d": nothing unless the
// text holds exactly those fourteen numbers with those separators.
std::optional<RecheckIntervalTable> ParseRecheckIntervalText(std::u16string_view text);

// The interval (minutes x 60 seconds) of the first row whose cumulative days
// exceed `ageSeconds` (strictly), else the last row's; 0 without rows.
int64_t IntervalForAge(const RecheckIntervalRow* rows, uint32_t count, int64_t ageSeconds);

// A file whose knowledge is to be refreshed.
struct StatusItem {
  std::array<uint8_t, 16> fileKey{};
  int64_t checkTime = 0;       // the record's creation time (field 11)
  uint8_t classification = 0;  // the record's state byte
  uint64_t flags = 0;          // the record's flag word
  std::u16string path;
};

class StatusWorker {
 public:
  // What the worker reaches of the library, asked at each use.
  struct Sources {
    // The host's analysis service holder (null: none).
    std::function<SharedAnalysisServiceHolder()> analysisService;
    // The record tables (null: none).
    std::function<RecordTableSet*()> recordTables;
    // The text of item 0x0101200C (empty: none or unreadable).
    std::function<std::u16string()> readIntervalText;
    // Whether the periodic re-read of the interval text may run (the
    // configuration manager exists).
    std::function<bool()> mayRereadIntervals;
  };

  explicit StatusWorker(Sources sources);
  // Stops the thread when it still runs.
  ~StatusWorker();
  StatusWorker(const StatusWorker&) = delete;
  StatusWorker& operator=(const StatusWorker&) = delete;

  // Reads the interval text, parses it and starts the thread; false when the
  // thread could not be started.
  bool Start();
  // Sets the stop flag and wakes the thread; waits for it at most 10 s on
  // the process clock, then lets it go on alone (it holds what it uses);
  // frees every queued item.
  void Stop();

  // Queues the refresh of a record's file (any thread).
  void AddStatusItem(const FileRecord& record, std::u16string_view path);
  // One round: the queued items, each asked about and applied while the
  // worker is not stopped; false once it is stopped.
  bool RunStatusRound();
  // Keeps the table of a text that differs from the kept one and parses.
  void ParseRecheckIntervals(std::u16string_view text);

  // The re-check interval of a record in `state` whose age is `ageSeconds`:
  // state 1 uses group 1; 2, 6 and 7 group 2; 0, 3, 5 and 8 group 3; any
  // other state, or no table, 0.
  int64_t RecheckIntervalSeconds(uint8_t state, int64_t ageSeconds) const;
  // The kept table (tests).
  std::optional<RecheckIntervalTable> Intervals() const;
  // Items waiting for a round (tests).
  size_t QueuedItems() const;
  // Rounds run since the start (tests).
  uint64_t RoundsRun() const;
  // Whether the thread has ended (tests; true when none was started).
  bool ThreadEnded() const;

 private:
  struct Shared;
  static void ThreadProc(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
  bool m_started = false;
};

// The library's status worker over the library's objects (the analysis
// service holder, the record tables, item 0x0101200C of the configuration
// store), started; null when it could not be made or started.
std::shared_ptr<StatusWorker> StartLibraryStatusWorker();
// Stops and lets go of the library's status worker, when there is one.
void StopLibraryStatusWorker();

// Applies a knowledge answer to the file record of an item (creating it):
// the derived flag bits, the classification and the check time; released as
// modified. Nothing when the record can be neither found nor made.
void ApplyFileKnowledge(RecordTableSet& tables, StatusItem& item, const FileKnowledgeRecord& knowledge);

}  // namespace Vexo::Controller
