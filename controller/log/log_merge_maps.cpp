/*
 * Merges repeated log records so that a repeat raises a count instead of writing a line, then
 * writes the merged lines later from two background threads. Each kind of record (WMI system
 * events in two maps, operations, application-control, classified and blocked-URL records) has a
 * map keyed by a 64-bit text hash under its own mutex, and each merge function tells its caller
 * whether to write the record now. A flush swaps a map for an empty one and writes the entries
 * whose counts show repeats. Wake flags under m_wakeLock link merges to EventFlushThread, while
 * PeriodicFlushThread flushes the classified and URL maps on its own timer. StartThreads must run
 * for any flush to happen; StopThreads, also called by the destructor, stops the threads, and the
 * event thread flushes its maps before it exits.
 */
#include "controller/log/log_merge_maps.h"

#include <string>
#include <utility>

#include "controller/events/event_base.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_trace.h"
#include "controller/operations/operation_info.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// Application-control codes whose repeats go to the classified record map.
struct ClassifiedCodeRange {
  uint32_t first;
  uint32_t last;
};
// Bounds are inclusive; a code inside any range is classified.
constexpr ClassifiedCodeRange kClassifiedCodeRanges[] = {
    {0x02941452, 0x02941455},
    {0x02941457, 0x0294145E},
    {0x02941461, 0x02941463},
    {0x02941465, 0x02941467},
};

// Which text of an application-control record joins its detection code in
// the merge key; codes without a row are never merged.
enum class AppControlKeyText { kNone, kObjectMd5, kObjectPath, kRuleId };
struct AppControlKeyRow {
  uint32_t first;
  uint32_t last;
  AppControlKeyText text;
};
// Rows are searched first to last with inclusive bounds, and the first row holding a code decides
// its key text; a kNone row still merges, by the code alone.
constexpr AppControlKeyRow kAppControlKeyRows[] = {
    // clang-format off
    {0x01912368, 0x01912368, AppControlKeyText::kObjectMd5},
    {0x0191236B, 0x0191236B, AppControlKeyText::kObjectMd5},
    {0x0191236A, 0x0191236A, AppControlKeyText::kObjectPath},
    {0x0191236C, 0x0191236C, AppControlKeyText::kObjectPath},
    {0x01912EA4, 0x01912EA4, AppControlKeyText::kObjectPath},
    {0x0190E880, 0x0190E882, AppControlKeyText::kObjectPath},
    {0x028F6ED8, 0x028F6ED8, AppControlKeyText::kRuleId},
    {0x0190E87E, 0x0190E87F, AppControlKeyText::kNone},
    // clang-format on
};

// Null means no row, which MergeAppControlRecord treats as a record never merged.
const AppControlKeyRow* FindAppControlKeyRow(uint32_t code) {
  for (const AppControlKeyRow& row : kAppControlKeyRows) {
    if (code >= row.first && code <= row.last) return &row;
  }
  return nullptr;
}

// Narrow key texts are widened so they hash through the same HashPathKey as path keys.
uint64_t HashUtf8Key(const std::string& text) { return HashPathKey(Utf8ToUtf16(text)); }

// The text a WMI record is merged by: its object path for local activity,
// else its client machine, in lower case.
std::u16string WmiMergeText(const SystemEventLogRecord& record) {
  // A nonzero isLocal picks canonicalPath; zero picks clientMachine.
  return ProcessLocale::ToLower(record.isLocal != 0 ? record.canonicalPath : record.clientMachine);
}

// The class word of a query: the word after the first " from ", or the
// whole lower-cased text when it has none.
std::u16string QueryClassWord(std::u16string_view operationText) {
  // Example: "select name from items where id=1" finds " from " at 8, so the word starts at 14 and
  // ends at the next blank, giving "items"; with no blank after it, the rest of the text is taken.
  std::u16string lower = ProcessLocale::ToLower(operationText);
  constexpr std::u16string_view kFrom = u" from ";
  const size_t from = lower.find(kFrom);
  if (from == std::u16string::npos) return lower;
  const size_t start = from + kFrom.size();
  const size_t blank = lower.find(u' ', start);
  return lower.substr(start, blank == std::u16string::npos ? std::u16string::npos : blank - start);
}

template <typename Map>
std::unique_ptr<Map> TakeMap(std::mutex& lock, std::unique_ptr<Map>& held) {
  // The new map is allocated before locking so the lock is held only for the swap; the caller then
  // walks the old map with no lock while merges go into the new one.
  auto fresh = std::make_unique<Map>();
  std::lock_guard hold(lock);
  held.swap(fresh);
  return fresh;
}

template <typename Map>
size_t SizeOf(std::mutex& lock, const std::unique_ptr<Map>& map) {
  std::lock_guard hold(lock);
  return map->size();
}

}  // namespace

// The key hashes the operation type as decimal text (0 with no event), then the canonical process
// path, then the canonical path.
uint64_t OperationMergeKey(COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  const int32_t type = event != nullptr ? static_cast<int32_t>(event->GetOperationType()) : 0;
  std::u16string text = Utf8ToUtf16(std::to_string(type));
  text.append(operation.GetCanonicalProcessPath(false));
  text.append(operation.GetCanonicalPath());
  return HashPathKey(text);
}

bool IsClassifiedRecordCode(uint32_t code) {
  for (const ClassifiedCodeRange& range : kClassifiedCodeRanges) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

// Every map exists from the start, and TakeMap only ever replaces a map with a new one, so flushes
// and size queries never see a null map.
LogMergeMaps::LogMergeMaps(COrlendaLog* log)
    : m_log(log),
      m_operationMap(std::make_unique<OperationMap>()),
      m_wmiMapA(std::make_unique<WmiMap>()),
      m_wmiMapB(std::make_unique<WmiMap>()),
      m_appControlMap(std::make_unique<RecordMap>()),
      m_urlMap(std::make_unique<UrlMap>()),
      m_classifiedMap(std::make_unique<RecordMap>()) {}

// The threads use the maps, so they are stopped and joined before members are destroyed.
LogMergeMaps::~LogMergeMaps() { StopThreads(); }

// Answers true only for the first record of a key that is not suppressed, and gives the caller's
// record the entry's count. In query-group mode the key adds the query's class word and goes to
// map B, while the group key hashes the merge text alone; a group suppressed within the window is
// refused without touching the map, and its suppression is dropped once the window has passed.
bool LogMergeMaps::MergeWmiRecord(SystemEventLogRecord& record, int32_t mode, int32_t maxEvents) {
  if (Stopping()) return false;
  const std::u16string mergeText = WmiMergeText(record);
  std::u16string keyText = mergeText;
  if (mode == kWmiMergeQueryGroup) keyText.append(QueryClassWord(record.operationText));
  const uint64_t key = HashPathKey(keyText);
  const int64_t now = Os::SystemUnixTime();
  bool fresh = false;
  bool suppressed = false;
  bool wakeFlush = false;
  {
    std::lock_guard hold(m_wmiLock);
    uint64_t groupKey = 0;
    WmiMap* map = m_wmiMapA.get();
    if (mode == kWmiMergeQueryGroup) {
      groupKey = HashPathKey(mergeText);
      if (const auto found = m_queryGroupSuppressed.find(groupKey); found != m_queryGroupSuppressed.end()) {
        if (now - found->second < kQueryGroupWindowSeconds) return false;
        m_queryGroupSuppressed.erase(found);
      }
      map = m_wmiMapB.get();
    }
    const auto [entry, inserted] = map->try_emplace(key, record);
    if (inserted) {
      fresh = true;
      entry->second.repeatCount = 1;
      record.repeatCount = 1;
      // The signal is sent after m_wmiLock is released, since Signal takes m_wakeLock.
      wakeFlush = map->size() >= kMergeMapFlushSize;
      // Only new keys in map B count toward their group's limit.
      if (mode == kWmiMergeQueryGroup) suppressed = RecordQueryGroupTime(now, groupKey, maxEvents);
    } else {
      record.repeatCount = ++entry->second.repeatCount;
    }
  }
  if (wakeFlush) Signal(mode == kWmiMergeQueryGroup ? kSignalWmiB : kSignalWmiA);
  return fresh && !suppressed;
}

// Caller holds m_wmiLock. maxEvents is stored only when a group is first seen. Example: maxEvents
// 3 and four new keys within the window give four times, 3 < 4, so the fourth is suppressed;
// try_emplace keeps an earlier suppression time, and maxEvents of 0 or less never suppresses.
bool LogMergeMaps::RecordQueryGroupTime(int64_t now, uint64_t groupKey, int32_t maxEvents) {
  const auto [entry, inserted] = m_queryGroupTimes.try_emplace(groupKey);
  QueryGroupTimes& group = entry->second;
  if (inserted) {
    group.times.push_back(now);
    group.maxEvents = maxEvents;
    return false;
  }
  size_t old = 0;
  while (old < group.times.size() && now - group.times[old] > kQueryGroupWindowSeconds) ++old;
  group.times.erase(group.times.begin(), group.times.begin() + static_cast<std::ptrdiff_t>(old));
  group.times.push_back(now);
  if (group.maxEvents > 0 && static_cast<size_t>(group.maxEvents) < group.times.size()) {
    m_queryGroupSuppressed.try_emplace(groupKey, now);
    return true;
  }
  return false;
}

// Counts a repeat only for a key already present; it never inserts.
bool LogMergeMaps::IsMergedOperationRepeat(uint64_t key) {
  std::lock_guard hold(m_operationLock);
  const auto found = m_operationMap->find(key);
  if (found == m_operationMap->end()) return false;
  ++found->second.repeatCount;
  return true;
}

// A new key is stored with count 0 and answers false; a present key only gains a count and answers
// true. The flush signal goes out once the size exceeds kMergeMapFlushSize.
bool LogMergeMaps::MergeOperation(uint64_t key, const MergedOperationRecord& record) {
  if (Stopping()) return false;
  bool wakeFlush = false;
  {
    std::lock_guard hold(m_operationLock);
    const auto [entry, inserted] = m_operationMap->try_emplace(key, record);
    if (!inserted) {
      ++entry->second.repeatCount;
      return true;
    }
    entry->second.repeatCount = 0;
    wakeFlush = m_operationMap->size() > kMergeMapFlushSize;
  }
  if (wakeFlush) Signal(kSignalOperations);
  return false;
}

// Codes without a row answer true so the caller writes them. Example: three records with one key:
// the first is stored with count 0 and answers true; the next two answer false and replace it,
// leaving the third record with count 2 for the flush.
bool LogMergeMaps::MergeAppControlRecord(const AppControlRecord& record) {
  if (Stopping()) return false;
  if (IsClassifiedRecordCode(record.detectionCode)) return MergeClassifiedRecord(record);
  const AppControlKeyRow* row = FindAppControlKeyRow(record.detectionCode);
  if (row == nullptr) return true;  // never merged
  std::string keyText = std::to_string(record.detectionCode);
  switch (row->text) {
    case AppControlKeyText::kObjectMd5:
      keyText += record.objectMd5;
      break;
    case AppControlKeyText::kObjectPath:
      keyText += record.objectPath;
      break;
    case AppControlKeyText::kRuleId:
      keyText += record.ruleId;
      break;
    case AppControlKeyText::kNone:
      break;
  }
  const uint64_t key = HashUtf8Key(keyText);
  std::lock_guard hold(m_appControlLock);
  const auto found = m_appControlMap->find(key);
  if (found == m_appControlMap->end()) {
    AppControlRecord& stored = m_appControlMap->emplace(key, record).first->second;
    stored.repeatCount = 0;
    return true;
  }
  // The newest record stays, with the count of the key.
  const uint32_t count = found->second.repeatCount + 1;
  found->second = record;
  found->second.repeatCount = count;
  return false;
}

bool LogMergeMaps::MergeClassifiedRecord(const AppControlRecord& record) {
  if (Stopping()) return false;
  // The first record of a key stays; later ones only raise its count.
  const uint64_t key = HashUtf8Key(record.processPath + record.historyText);
  std::lock_guard hold(m_recordLock);
  const auto [entry, inserted] = m_classifiedMap->try_emplace(key, record);
  if (!inserted) {
    ++entry->second.repeatCount;  // the first record stays
    return false;
  }
  entry->second.repeatCount = 0;
  return true;
}

// Keeps the first record of each key with no count, answering true only for a new key; a flush
// writes every entry.
bool LogMergeMaps::MergeBlockedUrl(const BlockedUrlRecord& record) {
  if (Stopping()) return false;
  const uint64_t key = HashUtf8Key(record.processPath + record.url);
  std::lock_guard hold(m_urlLock);
  return m_urlMap->try_emplace(key, record).second;
}

// which 0 is map A, any other value map B. Entries with a count below 2 were seen once, and
// MergeWmiRecord answered true for them when they were not suppressed.
void LogMergeMaps::FlushWmiMap(int which) {
  std::unique_ptr<WmiMap> taken = TakeMap(m_wmiLock, which == 0 ? m_wmiMapA : m_wmiMapB);
  size_t written = 0;
  for (const auto& [key, stored] : *taken) {
    if (stored.repeatCount < 2) continue;
    SystemEventLogRecord copy = stored;
    if (which != 0) {
      // The query-group tables outlive the swap: the flushed line counts as
      // a time of its group.
      const uint64_t groupKey = HashPathKey(WmiMergeText(copy));
      // The lock is taken per entry because TakeMap released it; a group first created here gets
      // maxEvents 0, which never suppresses.
      std::lock_guard hold(m_wmiLock);
      RecordQueryGroupTime(Os::SystemUnixTime(), groupKey, 0);
    }
    // The writer hook, when set, takes the place of composing the line with the log.
    if (m_writers.systemEvent) {
      m_writers.systemEvent(copy);
    } else if (m_log != nullptr) {
      ComposeSystemEventLine(*m_log, kRecordTypeEvent, copy, false, nullptr);
    }
    ++written;
  }
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceMergeFlush,
                     "WMI map {} flushed: {} entries, {} merged lines", which == 0 ? "A" : "B", taken->size(), written);
}

void LogMergeMaps::FlushOperationMap() {
  std::unique_ptr<OperationMap> taken = TakeMap(m_operationLock, m_operationMap);
  size_t written = 0;
  for (const auto& [key, stored] : *taken) {
    // A count of 0 means the operation was seen once.
    if (stored.repeatCount == 0) continue;
    if (m_log != nullptr) WriteMergedOperationLine(*m_log, stored);
    ++written;
  }
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceMergeFlush,
                     "operation map flushed: {} entries, {} merged lines", taken->size(), written);
}

void LogMergeMaps::FlushAppControlMap() {
  std::unique_ptr<RecordMap> taken = TakeMap(m_appControlLock, m_appControlMap);
  for (const auto& [key, stored] : *taken) {
    if (stored.repeatCount != 0 && m_log != nullptr) WriteMergedRecordLine(*m_log, stored);
  }
}

void LogMergeMaps::FlushUrlMaps() {
  // Both maps are taken before either is written, classified first.
  std::unique_ptr<RecordMap> classified = TakeMap(m_recordLock, m_classifiedMap);
  std::unique_ptr<UrlMap> urls = TakeMap(m_urlLock, m_urlMap);
  for (const auto& [key, stored] : *classified) {
    if (stored.repeatCount != 0 && m_log != nullptr) WriteMergedRecordLine(*m_log, stored);
  }
  for (const auto& [key, stored] : *urls) {
    if (m_writers.blockedUrl) {
      m_writers.blockedUrl(stored);
    } else if (m_log != nullptr) {
      WriteBlockedUrlLine(*m_log, stored, nullptr);
    }
  }
}

// The flag is set under the lock before the notify so that a waiter's predicate sees it; flags
// gather by OR until a flush thread lowers them.
void LogMergeMaps::Signal(uint32_t flag) {
  {
    std::lock_guard hold(m_wakeLock);
    m_wakeFlags |= flag;
  }
  m_wake.notify_all();
}

void LogMergeMaps::SignalFlushAll() { Signal(kSignalFlushAll); }

uint32_t LogMergeMaps::RaisedSignals() {
  std::lock_guard hold(m_wakeLock);
  return m_wakeFlags;
}

// m_threadsLock orders starts and stops; the stop flag left by an earlier StopThreads is cleared
// first, or new threads would exit at once.
void LogMergeMaps::StartThreads() {
  std::lock_guard threads(m_threadsLock);
  if (ThreadsRunning()) return;
  {
    std::lock_guard hold(m_wakeLock);
    m_wakeFlags &= ~kSignalStop;
  }
  m_eventThread = std::thread([this] { EventFlushThread(); });
  m_periodicThread = std::thread([this] { PeriodicFlushThread(); });
}

void LogMergeMaps::StopThreads() {
  std::lock_guard threads(m_threadsLock);
  if (!ThreadsRunning()) return;
  Signal(kSignalStop);
  if (m_eventThread.joinable()) m_eventThread.join();
  if (m_periodicThread.joinable()) m_periodicThread.join();
}

// round counts passes, timeouts included, so map A is flushed at least once every kWmiMapARounds
// passes even with no signal.
void LogMergeMaps::EventFlushThread() {
  uint32_t round = 0;
  for (;;) {
    if (++round == kWmiMapARounds) {
      FlushWmiMap(0);
      round = 0;
      continue;
    }
    // The first of the raised flags in the wait order: stop, map A, map B,
    // operations, application control, flush-all. A flag is lowered before
    // its flush, so that a signal given during the flush is not lost.
    uint32_t flag = 0;
    {
      std::unique_lock hold(m_wakeLock);
      // After a timeout with no flag raised, flag stays 0 and the default branch runs.
      Os::WaitFor(hold, m_wake, kEventFlushWaitMs, [this] { return m_wakeFlags != 0; });
      for (const uint32_t candidate :
           {kSignalStop, kSignalWmiA, kSignalWmiB, kSignalOperations, kSignalAppControl, kSignalFlushAll}) {
        if ((m_wakeFlags & candidate) != 0) {
          flag = candidate;
          break;
        }
      }
      // The stop flag is never lowered, so the periodic thread, waiting on the same flag, sees it
      // too.
      if (flag != kSignalStop) m_wakeFlags &= ~flag;
    }
    switch (flag) {
      case kSignalStop:
        break;
      case kSignalWmiA:
        FlushWmiMap(0);
        continue;
      case kSignalWmiB:
        FlushWmiMap(1);
        continue;
      case kSignalOperations:
        FlushOperationMap();
        continue;
      case kSignalAppControl:
        FlushAppControlMap();
        continue;
      case kSignalFlushAll:
        FlushWmiMap(0);
        FlushWmiMap(1);
        FlushOperationMap();
        FlushAppControlMap();
        continue;
      default:  // the hourly flush
        FlushWmiMap(1);
        FlushOperationMap();
        FlushAppControlMap();
        continue;
    }
    // Only the stop case reaches here, since every other case continues.
    break;
  }
  // Nothing merged is left behind at the stop.
  FlushWmiMap(0);
  FlushWmiMap(1);
  FlushOperationMap();
  FlushAppControlMap();
}

// Flushes the classified and URL maps after each wait, including the wait the stop ends, and then
// returns; the wait's predicate looks only at the stop flag.
void LogMergeMaps::PeriodicFlushThread() {
  for (;;) {
    bool stop = false;
    {
      std::unique_lock hold(m_wakeLock);
      stop = Os::WaitFor(hold, m_wake, kPeriodicFlushWaitMs, [this] { return (m_wakeFlags & kSignalStop) != 0; });
    }
    FlushUrlMaps();
    if (stop) return;
  }
}

size_t LogMergeMaps::WmiMapSize(int which) { return SizeOf(m_wmiLock, which == 0 ? m_wmiMapA : m_wmiMapB); }
size_t LogMergeMaps::OperationMapSize() { return SizeOf(m_operationLock, m_operationMap); }
size_t LogMergeMaps::AppControlMapSize() { return SizeOf(m_appControlLock, m_appControlMap); }
size_t LogMergeMaps::ClassifiedMapSize() { return SizeOf(m_recordLock, m_classifiedMap); }
size_t LogMergeMaps::UrlMapSize() { return SizeOf(m_urlLock, m_urlMap); }

bool LogMergeMaps::IsQueryGroupSuppressed(std::u16string_view mergeText) {
  std::lock_guard hold(m_wmiLock);
  // The text is lowered and hashed as MergeWmiRecord forms group keys; a suppression past its
  // window still counts until the next query-group merge for that group drops it.
  return m_queryGroupSuppressed.contains(HashPathKey(ProcessLocale::ToLower(mergeText)));
}

}  // namespace Vexo::Controller
