/*
 * Refreshes file records in the background and keeps the re-check interval table. AddStatusItem
 * snapshots a record into the input queue; each round of the thread moves input into its work
 * queue, asks the host about every item through QueryFileKnowledge and merges each answer into the
 * record tables with ApplyFileKnowledge. All state lives in Shared, held by both the worker and
 * its thread, so a thread that Stop leaves behind keeps what it touches. The stop flag, wakeLock
 * and wake link the thread's one-second pauses with Stop's bounded wait, and intervalLock guards
 * the parsed table that RecheckIntervalSeconds reads.
 */
#include "controller/core/monitors/status_worker.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>

#include "controller/core/shared/core_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/record_layouts.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/util/config/classification_codes.h"
#include "managers/config_access.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// One round each second, and a re-read of the interval text every 30th round, so roughly every 30
// seconds plus the rounds' own length; Stop waits at most 10 s for the thread; kSecondsPerDay
// turns a row's days into seconds.
constexpr uint32_t kRoundPauseMs = 1000;
constexpr uint32_t kRoundsPerIntervalRead = 30;
constexpr uint32_t kStopWaitMs = 10000;
constexpr int64_t kSecondsPerDay = 86400;

// Goodware request of the refresh: kind 2, mode 0 (the request itself is of
// type 3).
constexpr uint32_t kRefreshRequestKind = 2;
constexpr uint32_t kRefreshRequestMode = 0;

// The flag bits an answer decides (cleared before the derived ones are set).
constexpr uint32_t kKeptFlagMask = 0xF5E7FD94;

// Reads an optionally signed decimal number (leading white space allowed, as
// "%d" reads it); false without digits or beyond 32 bits.
bool ReadNumber(std::u16string_view text, size_t& at, int32_t& value) {
  while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  // The sign is optional and at most one is taken; "+5" and "5" give 5, "-5" gives -5, and "--5"
  // fails because the second '-' is not a digit.
  bool negative = false;
  if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
  const size_t first = at;
  int64_t magnitude = 0;
  while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
    magnitude = magnitude * 10 + (text[at++] - u'0');
    // The magnitude may reach INT32_MAX + 1 so that "-2147483648" can be read; anything larger
    // stops at once, so the int64 never overflows on a long run of digits.
    if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  // A sign or white space with no digits after it reads nothing, and at is left past them.
  if (at == first) return false;
  const int64_t signedValue = negative ? -magnitude : magnitude;
  // Here "2147483648" without a minus is refused, while its negative passed the check above.
  if (signedValue > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(signedValue);
  return true;
}

}  // namespace

// The full text is "d;m|d;m|d;m#d;m|d;m|d;m#d;m". For example "1;5|2;10|3;15#1;5|2;10|3;15#0;60"
// yields rows 0-2 {1,5},{2,10},{3,15}, the same for rows 3-5, and row 6 {0,60}. White space may
// come before each number and at the very end, but never before a separator.
std::optional<RecheckIntervalTable> ParseRecheckIntervalText(std::u16string_view text) {
  if (text.empty() || text.size() > kRecheckIntervalTextLimit) return std::nullopt;
  // The separator after each number; the last number ends the text.
  static constexpr char16_t kSeparators[14] = {u';', u'|', u';', u'|', u';', u'#', u';',
                                               u'|', u';', u'|', u';', u'#', u';', u'\0'};
  RecheckIntervalTable table{};
  size_t at = 0;
  // An even index fills the days of row index/2 and an odd index its minutes, so index 5 sets the
  // minutes of row 2 and must be followed by '#'.
  for (size_t index = 0; index < 14; ++index) {
    int32_t value = 0;
    if (!ReadNumber(text, at, value)) return std::nullopt;
    RecheckIntervalRow& row = table[index / 2];
    (index % 2 == 0 ? row.days : row.minutes) = value;
    // The fourteenth number has the '\0' entry, so the loop ends after it with no separator check.
    if (kSeparators[index] == u'\0') break;
    if (at >= text.size() || text[at] != kSeparators[index]) return std::nullopt;
    ++at;
  }
  while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  if (at != text.size()) return std::nullopt;  // more numbers or other text
  return table;
}

// Rows are walked with a running total of their days. With rows {1,5},{2,10},{3,15}, an age of 0 s
// is below 86400 and gives 300 s, 100000 s first falls below 259200 and gives 600 s, and 600000 s
// passes all 518400 s and takes the last row, 900 s.
int64_t IntervalForAge(const RecheckIntervalRow* rows, uint32_t count, int64_t ageSeconds) {
  if (rows == nullptr || count == 0) return 0;
  int64_t cumulative = 0;
  for (uint32_t index = 0; index < count; ++index) {
    cumulative += int64_t{rows[index].days} * kSecondsPerDay;
    if (ageSeconds < cumulative) return int64_t{rows[index].minutes} * 60;
  }
  return int64_t{rows[count - 1].minutes} * 60;
}

// Owned jointly by the worker and its thread: a detached thread still holds its copy after the
// worker is gone.
struct StatusWorker::Shared {
  explicit Shared(Sources from) : sources(std::move(from)) {}

  Sources sources;

  mutable std::mutex intervalLock;
  std::optional<RecheckIntervalTable> intervals;
  std::u16string intervalText;

  // Queues that grow at their end without moving what they hold: a round
  // can take long (a question to the host per item) while operations keep
  // adding items.
  mutable std::mutex queueLock;
  std::deque<StatusItem> input;
  std::deque<StatusItem> work;  // the thread's own

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::mutex wakeLock;  // guards ended; the stop's wake and the end's notice go through it
  std::condition_variable wake;
  bool ended = false;

  // The comparison runs under the lock and the parse outside it; the kept table and text are
  // replaced together only when the new text parses, so an empty or malformed text leaves the
  // previous table in force.
  void ParseIntervals(std::u16string_view text) {
    {
      std::lock_guard hold(intervalLock);
      if (text.empty() || text == intervalText) return;
    }
    const auto parsed = ParseRecheckIntervalText(text);
    if (!parsed.has_value()) {
      CoreTrace().Message(kCoreTraceWorkers, Os::kTraceLevelWarning, kCoreTraceStatusWorker,
                          "status worker: re-check intervals not understood; the previous table stays");
      return;
    }
    std::lock_guard hold(intervalLock);
    intervals = parsed;
    intervalText.assign(text);
  }

  void ReadIntervals() {
    if (!sources.readIntervalText) return;
    ParseIntervals(sources.readIntervalText());
  }

  // Acquire pairs with Stop's release stores.
  bool Stopped() const { return stop.load(std::memory_order_acquire); }

  // Asks the host about the item's file; the result object is released.
  uint32_t QueryFileKnowledge(const StatusItem& item, FileKnowledgeRecord& knowledge) {
    // A missing, unavailable or service-less holder fails with VEXO_E_FAIL without asking, and the
    // item then stays unapplied for this round.
    const SharedAnalysisServiceHolder holder =
        sources.analysisService ? sources.analysisService() : SharedAnalysisServiceHolder();
    if (holder == nullptr || !holder->IsAvailable() || holder->Service() == nullptr) return VEXO_E_FAIL;
    AnalysisRequest request;
    InitAnalysisRequest(&request);
    CAnalysisBehaviourGoodware2* result = nullptr;
    uint32_t status =
        RequestGoodwareAnalysis(holder, item.path.c_str(), kRefreshRequestKind, kRefreshRequestMode, &request, &result);
    if (Succeeded(status)) status = ReadFileKnowledgeRecord(holder, result, knowledge);
    // Released whether or not the request or the read succeeded, whenever one was handed back.
    if (result != nullptr) result->Release();
    return status;
  }

  // The work queue keeps whatever a stopped round left unfinished. An empty work queue simply
  // takes the input by swap; otherwise the input is moved after the leftovers, so older items are
  // asked about first.
  bool RunRound() {
    if (Stopped()) return false;
    {
      std::lock_guard hold(queueLock);
      if (work.empty()) {
        work.swap(input);
      } else {
        std::move(input.begin(), input.end(), std::back_inserter(work));
        input.clear();
      }
    }
    size_t done = 0;
    // The stop is checked before each item, so a stop mid-round leaves the rest in work; each item
    // needs its own round trip to the host.
    for (; done < work.size() && !Stopped(); ++done) {
      FileKnowledgeRecord knowledge;
      InitFileKnowledgeRecord(knowledge);
      const uint32_t status = QueryFileKnowledge(work[done], knowledge);
      // A stop that came during the question leaves the record alone: the
      // tables may be going.
      if (Succeeded(status) && !Stopped()) {
        RecordTableSet* tables = sources.recordTables ? sources.recordTables() : nullptr;
        if (tables != nullptr) ApplyFileKnowledge(*tables, work[done], knowledge);
      }
    }
    // Only the items handled are dropped. With five items and a stop after the second, three
    // remain for Stop to clear or for a later round.
    work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(done));
    // Counted even when the round had nothing to do.
    rounds.fetch_add(1, std::memory_order_acq_rel);
    return !Stopped();
  }
};

StatusWorker::StatusWorker(Sources sources) : m_shared(std::make_shared<Shared>(std::move(sources))) {}

StatusWorker::~StatusWorker() { Stop(); }

bool StatusWorker::Start() {
  // A running thread is not started twice.
  if (m_thread.joinable()) return true;
  // The table is read before the thread exists, so RecheckIntervalSeconds has it from the start
  // whenever the text parses.
  m_shared->ReadIntervals();
  try {
    m_thread = std::thread(&StatusWorker::ThreadProc, m_shared);
    m_started = true;
  } catch (const std::system_error& error) {
    CoreTrace().Message(kCoreTraceWorkers, Os::kTraceLevelError, kCoreTraceStatusWorker,
                        "status worker: thread not started: {}", error.what());
    return false;
  }
  return true;
}

// Takes Shared by value, so the thread keeps it alive even after Stop detaches it.
void StatusWorker::ThreadProc(std::shared_ptr<Shared> shared) {
  uint32_t rounds = 0;
  try {
    while (shared->RunRound()) {
      // Every 30th round re-reads the interval text, and only while mayRereadIntervals answers
      // true.
      if (++rounds == kRoundsPerIntervalRead) {
        rounds = 0;
        if (shared->sources.mayRereadIntervals && shared->sources.mayRereadIntervals()) shared->ReadIntervals();
      }
      std::unique_lock hold(shared->wakeLock);
      // The predicate is checked under wakeLock, where Stop sets the flag, so a stop arriving
      // between the check and the sleep still wakes the thread and ends the loop.
      if (Os::WaitFor(hold, shared->wake, kRoundPauseMs, [&shared] { return shared->Stopped(); })) break;
    }
  } catch (const std::exception& error) {
    TraceCaughtException("status worker", error.what());
  }
  // Reached after a normal end and after a caught exception alike, so Stop's wait always sees
  // ended once the loop leaves.
  std::lock_guard hold(shared->wakeLock);
  shared->ended = true;
  shared->wake.notify_all();
}

void StatusWorker::Stop() {
  if (m_thread.joinable()) {
    {
      // The flag is set and the notice sent under wakeLock so the thread cannot miss the wake
      // while it is about to sleep.
      std::lock_guard hold(m_shared->wakeLock);
      m_shared->stop.store(true, std::memory_order_release);
      m_shared->wake.notify_all();
    }
    bool ended = false;
    {
      std::unique_lock hold(m_shared->wakeLock);
      ended = Os::WaitFor(hold, m_shared->wake, kStopWaitMs, [this] { return m_shared->ended; });
    }
    if (ended) {
      m_thread.join();
      // The work queue is touched only once the thread is joined; in the detach branch it stays
      // with the thread.
      m_shared->work.clear();
    } else {
      // Still inside a question the host does not answer: the thread keeps
      // what it uses and ends on its own; it writes nothing after the stop.
      CoreTrace().Message(kCoreTraceWorkers, Os::kTraceLevelWarning, kCoreTraceStatusWorker,
                          "status worker: thread did not end within {} ms; left to end alone", kStopWaitMs);
      m_thread.detach();
    }
  }
  // Set again for a worker whose thread never started, so AddStatusItem refuses items after any
  // Stop.
  m_shared->stop.store(true, std::memory_order_release);
  // AddStatusItem checks the flag under this same lock, so every item is either queued before this
  // clear or refused.
  std::lock_guard hold(m_shared->queueLock);
  m_shared->input.clear();
}

void StatusWorker::AddStatusItem(const FileRecord& record, std::u16string_view path) {
  StatusItem item;
  {
    // Other holders may be changing the record's fields meanwhile.
    std::lock_guard hold(record.fieldLock);
    // The key, creation time, state byte and flag word are copied in a single hold, so the
    // snapshot stays consistent; the path needs no lock.
    std::copy_n(record.image.begin() + kFileKeyOffset, item.fileKey.size(), item.fileKey.begin());
    item.checkTime = static_cast<int64_t>(ImageU64(record.image, kFileCreationOffset));
    item.classification = record.image[kFileStateOffset];
    item.flags = ImageU64(record.image, kFileFlagsOffset);
  }
  item.path.assign(path);
  std::lock_guard hold(m_shared->queueLock);
  // Items reaching a stopped worker are dropped.
  if (m_shared->Stopped()) return;
  m_shared->input.push_back(std::move(item));
}

bool StatusWorker::RunStatusRound() { return m_shared->RunRound(); }

void StatusWorker::ParseRecheckIntervals(std::u16string_view text) { m_shared->ParseIntervals(text); }

// Each state picks a slice of the seven rows: state 2 reads rows 3-5 and state 5 row 6 alone. With
// row 6 {0,60}, any age gives 3600 s, because the zero-day total is never exceeded and the last
// row applies.
int64_t StatusWorker::RecheckIntervalSeconds(uint8_t state, int64_t ageSeconds) const {
  size_t first = 0;
  uint32_t count = 0;
  switch (state) {
    case 1:
      first = 0, count = 3;
      break;
    case 2:
    case 6:
    case 7:
      first = 3, count = 3;
      break;
    case 0:
    case 3:
    case 5:
    case 8:
      first = 6, count = 1;
      break;
    default:
      return 0;
  }
  // Held through the lookup so that a parallel re-read cannot swap the table halfway through.
  std::lock_guard hold(m_shared->intervalLock);
  if (!m_shared->intervals.has_value()) return 0;
  return IntervalForAge(m_shared->intervals->data() + first, count, ageSeconds);
}

std::optional<RecheckIntervalTable> StatusWorker::Intervals() const {
  std::lock_guard hold(m_shared->intervalLock);
  return m_shared->intervals;
}

size_t StatusWorker::QueuedItems() const {
  std::lock_guard hold(m_shared->queueLock);
  return m_shared->input.size();
}

uint64_t StatusWorker::RoundsRun() const { return m_shared->rounds.load(std::memory_order_acquire); }

bool StatusWorker::ThreadEnded() const {
  std::lock_guard hold(m_shared->wakeLock);
  // A worker that was never started counts as ended.
  return m_shared->ended || !m_started;
}

std::shared_ptr<StatusWorker> StartLibraryStatusWorker() {
  StatusWorker::Sources sources;
  // Each source looks up the library again at every call, so objects made or torn down after the
  // start are seen.
  sources.analysisService = [] { return ControllerLibrary().analysisService.Holder(); };
  sources.recordTables = [] { return ControllerLibrary().recordTables.get(); };
  sources.readIntervalText = [] {
    std::u16string text;
    IConfigurable* store = ControllerLibrary().store;
    // A missing store or a failed read gives empty text, which ParseIntervals ignores, so the
    // previous table stays.
    if (store == nullptr || !Succeeded(GetConfigStringValue(store, kRecheckIntervalsItem, &text))) text.clear();
    return text;
  };
  sources.mayRereadIntervals = [] { return ControllerLibrary().configManager != nullptr; };
  std::shared_ptr<StatusWorker> worker;
  try {
    worker = std::make_shared<StatusWorker>(std::move(sources));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // A worker whose start failed is dropped here; its destructor's Stop finds no thread to wait
  // for.
  return worker->Start() ? worker : nullptr;
}

void StopLibraryStatusWorker() {
  // Hold hands back the slot's worker, and nothing is done without one.
  if (std::shared_ptr<StatusWorker> worker = ControllerLibrary().statusWorker.Hold(nullptr); worker != nullptr) {
    worker->Stop();
  }
}

void ApplyFileKnowledge(RecordTableSet& tables, StatusItem& item, const FileKnowledgeRecord& knowledge) {
  const uint8_t classification = MapClassificationSource(knowledge.mwClass, knowledge.mwType);
  item.classification = classification;
  uint32_t derived = 0;
  if (knowledge.recommended == 2) derived |= 0x00000040;
  if (knowledge.peSubsystem == 2) derived |= 0x00000002;
  if (knowledge.peIsResourcesDll == 1) derived |= 0x00000008;
  if (knowledge.isSerializer == 1) derived |= 0x00100000;
  if (knowledge.peIsNetNative == 1) derived |= 0x00080000;
  if ((knowledge.cloudExtendedInfo & 0x8) != 0) derived |= 0x00000020;
  if (knowledge.sfxType != 0) derived |= 0x00000001;
  if (knowledge.hasMacros != 0) derived |= 0x02000000;
  if (knowledge.peArm != 0) derived |= 0x08000000;

  FileRecord* record = nullptr;
  if (tables.FindOrCreateFileRecord(item.fileKey.data(), &record, 0, nullptr) < 0 || record == nullptr) return;
  {
    // Read and written under the record's field lock: an operation may be
    // merging its own answer into the same record.
    std::lock_guard hold(record->fieldLock);
    const uint64_t current = ImageU64(record->image, kFileFlagsOffset);
    // The low halves of the record's word and the item's snapshot are merged and masked, then the
    // derived bits are added. Each derived bit lies outside kKeptFlagMask, so it reflects only
    // this answer. Example: current 0x100000004, item 0x10 and derived 0x40 give (0x04|0x10)&mask
    // = 0x14, then 0x54, which differs from current and is written.
    const uint32_t low =
        ((static_cast<uint32_t>(current) | static_cast<uint32_t>(item.flags)) & kKeptFlagMask) | derived;
    const uint64_t updated = low;  // the upper half is cleared
    if (updated != current) {
      SetImageU64(record->image, kFileFlagsOffset, updated);
      record->modified = 1;
    }
  }
  // The state byte: 0 keeps a state of 1 or 8; another class replaces it
  // (and 1 or 8 clear flag bit 0x800).
  SetFileRecordState(*record, classification);
  // An answer of class 0 with no detection id leaves the verdict time unchanged.
  if (!(classification == 0 && knowledge.detectionId == 0)) {
    // A clock reading before the epoch is stored as 0.
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(Os::SystemUnixTime(), 0));
    std::lock_guard hold(record->fieldLock);
    if (ImageU64(record->image, kFileVerdictTimeOffset) != now) {
      SetImageU64(record->image, kFileVerdictTimeOffset, now);
      record->modified = 1;
    }
  }
  // Released as modified even when neither the flags nor the time changed.
  ReleaseFileRecord(record, kReleaseModified);
}

}  // namespace Vexo::Controller
