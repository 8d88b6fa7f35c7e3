/*
 * Collects network activity that other threads report into hash tables, and writes it out in
 * batches from one flusher thread. Producers call AddConnectionTraffic, AddSocketActivity and
 * AddDpifMatchActivity. Each keys its table by a 64-bit hash of a text built from the record and
 * works under the lock of its own table group. The return value tells the caller whether to write
 * the line itself; repeats only raise counters. The flusher waits on six events with a timeout,
 * swaps a table for an empty one under its lock and writes the old one through the Outlets
 * callbacks outside the lock. Nothing is flushed until StartFlusherThread runs, and SignalStop
 * ends the thread after a last flush of every table.
 */
#include "controller/log/network_activity_tracker.h"

#include <new>
#include <vector>

#include "controller/log/log_object.h"
#include "controller/log/log_trace.h"
#include "controller/log/network_lines.h"
#include "controller/log/remote_action_lines.h"
#include "controller/operations/act_services.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kActivityItemCustomerId = 0x01012001;
constexpr uint32_t kActivityItemSentEventSwitch = 0x01016002;
constexpr uint32_t kActivityUntrackedRuleType = 3;
// Record type of the lines from traffic table 0; lines from table 1, which holds repeats of
// relogged traffic, use kActivityRecordTypeRelog.
constexpr uint32_t kActivityRecordTypeEvent = 0x666;
constexpr uint32_t kActivityRecordTypeRelog = 0x66C;
// Traffic table 0 is flushed once per this many wakes.
constexpr uint32_t kActivityTrafficWakes = 17;
// The hourly pass runs on every fourth wake.
constexpr uint32_t kActivityHourlyWakes = 4;

// Read by TheNetworkActivityTracker and written by InstallNetworkActivityTracker; it is null until
// a tracker is installed.
std::atomic<NetworkActivityTracker*> g_networkActivityTracker{nullptr};

// Writes a verbose trace naming the flushed table and how many entries it held.
void ActivityTrace(const char* text, size_t count) {
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceMergeFlush, "NetworkActivityTracker: {} ({})",
                     text, count);
}

}  // namespace

// The six events of the flusher's wait list: stop and flush-all reset
// automatically when the wait takes them, the others stay set until reset.
class NetworkActivityTracker::Events final {
 public:
  // The flag changes under the lock, and waiters are notified after the lock is released, so
  // WaitAny's predicate sees the new value when it checks again.
  void Set(size_t index) {
    {
      std::lock_guard hold(m_lock);
      m_set[index] = true;
    }
    m_changed.notify_all();
  }
  // Called by the flusher after it handles a table-full or trim event, and by the log object
  // through ActivityLogTrimEvent.
  void Reset(size_t index) {
    std::lock_guard hold(m_lock);
    m_set[index] = false;
  }
  bool IsSet(size_t index) const {
    std::lock_guard hold(m_lock);
    return m_set[index];
  }
  // The lowest set event (an automatic one is reset by the take), or
  // kFlusherEventCount after `timeoutMs` on the installed clock.
  size_t WaitAny(uint32_t timeoutMs) {
    std::unique_lock hold(m_lock);
    const auto anySet = [this] {
      for (const bool set : m_set) {
        if (set) return true;
      }
      return false;
    };
    // The predicate also catches a flag set before the wait started, so such a flag returns at
    // once; kFlusherEventCount is the timeout case that FlusherProc's default branch handles.
    if (!Os::WaitFor(hold, m_changed, timeoutMs, anySet)) return kFlusherEventCount;
    // Lower indices win, so when several flags are set the others are taken on later calls. Stop
    // and flush-all are cleared here because nothing else resets them.
    for (size_t index = 0; index < kFlusherEventCount; ++index) {
      if (!m_set[index]) continue;
      if (index == kStopEvent || index == kFlushAllEvent) m_set[index] = false;
      return index;
    }
    return kFlusherEventCount;
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::array<bool, kFlusherEventCount> m_set{};
};

namespace {

// The log-trim event as the R15 log object sets and resets it; it keeps the
// event set alive, so a late set after the tracker is gone wakes nobody.
class ActivityLogTrimEvent final : public LogTrimEvent {
 public:
  explicit ActivityLogTrimEvent(std::shared_ptr<NetworkActivityTracker::Events> events) : m_events(std::move(events)) {}
  void Set() override { m_events->Set(NetworkActivityTracker::kLogTrimEvent); }
  void Reset() override { m_events->Reset(NetworkActivityTracker::kLogTrimEvent); }

 private:
  std::shared_ptr<NetworkActivityTracker::Events> m_events;
};

// The connection-traffic act's road into the tracker: the operation table.
class ActivityTrafficPort final : public NetworkActivityPort {
 public:
  explicit ActivityTrafficPort(NetworkActivityTracker& tracker) : m_tracker(tracker) {}
  void AddConnectionTraffic(const ClosedConnectionRecord& entry, uint32_t flag) override {
    // Any nonzero flag sends the record to the relog table, table 1.
    m_tracker.AddConnectionTraffic(entry, flag != 0);
  }

 private:
  NetworkActivityTracker& m_tracker;
};

}  // namespace

// Every outlet is tested before use, so each one is optional. The log-object outlets do nothing
// while TheLogObject returns null, and purging stays off unless the configuration switch is set.
NetworkActivityTracker::Outlets NetworkActivityTracker::DefaultOutlets() {
  Outlets outlets;
  outlets.trafficLine = [](uint32_t recordType, const ConnectionTrafficRecord& record) {
    WriteConnectionTrafficLine(recordType, record);
  };
  outlets.activityLine = [](const NetworkLogRecord& record, bool secondTable) {
    WriteNetworkActivityLine(record, secondTable);
  };
  outlets.summaryLine = [](const NetworkLogRecord& record) { WriteNetworkSummaryLine(record); };
  outlets.connectionProcessLine = [](const NetworkLogRecord& record) {
    if (COrlendaLog* log = TheLogObject()) WriteConnectionProcessLine(*log, record);
  };
  outlets.trimLog = [] {
    if (COrlendaLog* log = TheLogObject()) log->Trim();
  };
  outlets.purgeLog = [] {
    if (COrlendaLog* log = TheLogObject()) log->Purge();
  };
  outlets.purgeEnabled = [] { return GetConfigBoolOr(kActivityItemSentEventSwitch, false); };
  return outlets;
}

NetworkActivityTracker::NetworkActivityTracker() : NetworkActivityTracker(DefaultOutlets()) {}

// All tables and the event set exist from construction, so the Add methods can run before the
// flusher starts; their entries then wait for the first flush.
NetworkActivityTracker::NetworkActivityTracker(Outlets outlets)
    : m_outlets(std::move(outlets)),
      m_traffic{std::make_unique<TrafficTable>(), std::make_unique<TrafficTable>()},
      m_sockets{std::make_unique<SocketTable>(), std::make_unique<SocketTable>()},
      m_seenSockets(std::make_unique<SeenTable>()),
      m_matches(std::make_unique<MatchTable>()),
      m_events(std::make_shared<Events>()),
      m_port(std::make_unique<ActivityTrafficPort>(*this)) {}

NetworkActivityTracker::~NetworkActivityTracker() {
  if (m_thread.joinable()) {
    // The owner signals the stop first; a destructor reached without it
    // must not wait for a thread nobody told to end.
    SignalStop();
    // The join returns after the stop branch of FlusherProc has flushed every table.
    m_thread.join();
  }
}

bool NetworkActivityTracker::StartFlusherThread() {
  // A second call while the thread is still joinable starts nothing and reports success.
  if (m_thread.joinable()) return true;
  try {
    m_thread = std::thread([this] { FlusherProc(); });
  } catch (const std::system_error&) {
    LogTrace().Message(kLogTraceStore, Os::kTraceLevelError, kLogTraceMergeFlush,
                       "NetworkActivityTracker: the flusher thread cannot be started");
    return false;
  }
  return true;
}

void NetworkActivityTracker::SignalStop() { m_events->Set(kStopEvent); }
void NetworkActivityTracker::SignalFlushAll() { m_events->Set(kFlushAllEvent); }

// Each call builds a new wrapper around the same event set, so the log object's Set wakes this
// tracker's flusher with kLogTrimEvent.
std::shared_ptr<LogTrimEvent> NetworkActivityTracker::LogTrimEventForLog() const {
  return std::make_shared<ActivityLogTrimEvent>(m_events);
}

// HourlyChores copies the chore under this lock before calling it, so replacing the chore while it
// runs does not block.
void NetworkActivityTracker::SetHourlyAttackChore(std::function<void()> chore) {
  std::lock_guard hold(m_choreLock);
  m_hourlyAttackChore = std::move(chore);
}

bool NetworkActivityTracker::IsEventSet(FlusherEvent event) const { return m_events->IsSet(event); }

NetworkActivityPort& NetworkActivityTracker::Port() { return *m_port; }

// Table 0's key covers only image hash, path and user, so every destination of one process and
// user adds into one entry. The relog key adds the remote host (or the address when the host is
// empty) and the port; port 443, for example, appends the text 443.
std::u16string NetworkActivityTracker::TrafficKeyText(const ConnectionTrafficRecord& record, bool relog) {
  std::u16string text = record.imageMd5;
  text += record.canonicalImagePath;
  text += record.user;
  if (relog) {
    text += record.remoteHost.empty() ? record.remoteAddress : record.remoteHost;
    text += Utf8ToUtf16(std::to_string(record.destinationPort));
  }
  return text;
}

namespace {

// The socket key's text, piece by piece, to `put`.
template <typename Put>
void PutSocketKeyText(const NetworkLogRecord& record, bool isSocketUsed, bool withExtraText, Put&& put) {
  put(record.canonicalImagePath);
  put(u";");
  put(record.sourceAddress);
  put(u";");
  put(record.destinationAddress);
  put(u";");
  // A used socket puts its local port into the key, otherwise the remote port goes in.
  put(WideDecimal(isSocketUsed ? record.localPort : record.remotePort).View());
  put(u";");
  put(WideDecimal(record.direction).View());
  if (withExtraText) {
    put(u";");
    put(record.extraText);
  }
}

// The units of a socket key's text besides its texts: four or five
// separators and two numbers.
constexpr size_t kSocketKeyFixedUnits = 32;

// An upper bound on the key text's length, used both to size the heap string and to choose the
// stack buffer. For example, a 120-unit path, two 15-unit addresses and no extra text give 182.
size_t SocketKeyTextBound(const NetworkLogRecord& record, bool withExtraText) {
  return record.canonicalImagePath.size() + record.sourceAddress.size() + record.destinationAddress.size() +
         (withExtraText ? record.extraText.size() : 0) + kSocketKeyFixedUnits;
}

}  // namespace

std::u16string NetworkActivityTracker::SocketKeyText(const NetworkLogRecord& record, bool isSocketUsed,
                                                     bool withExtraText) {
  std::u16string text;
  text.reserve(SocketKeyTextBound(record, withExtraText));
  PutSocketKeyText(record, isSocketUsed, withExtraText, [&text](std::u16string_view part) { text += part; });
  return text;
}

// Both paths feed the same text to HashPathKey, so the key does not depend on which path is taken;
// only texts whose bound exceeds 512 units pay for a heap string.
uint64_t NetworkActivityTracker::SocketKey(const NetworkLogRecord& record, bool isSocketUsed, bool withExtraText) {
  constexpr size_t kStackUnits = 512;
  if (SocketKeyTextBound(record, withExtraText) > kStackUnits) {
    return HashPathKey(SocketKeyText(record, isSocketUsed, withExtraText));
  }
  char16_t text[kStackUnits];
  size_t used = 0;
  PutSocketKeyText(record, isSocketUsed, withExtraText, [&](std::u16string_view part) {
    part.copy(text + used, part.size());
    used += part.size();
  });
  return HashPathKey(std::u16string_view(text, used));
}

// Kinds other than DPIF match and NAC report give an empty text, so they all share one hash and
// land in one match entry.
std::u16string NetworkActivityTracker::MatchKeyText(const NetworkLogRecord& record) {
  if (record.operationKind == kOperationTypeDpifMatch) {
    return Utf8ToUtf16(std::to_string(record.detectionCode)) + record.destinationAddress;
  }
  if (record.operationKind == kOperationTypeNacReport) {
    std::u16string text = record.ruleId;
    text += record.destinationAddress;
    text += Utf8ToUtf16(std::to_string(record.connectionDenyReason));
    text += Utf8ToUtf16(std::to_string(record.resultCode));
    text += Utf8ToUtf16(std::to_string(record.localPort));
    return text;
  }
  return {};
}

// Read on every AddSocketActivity call, so a configuration change applies from the next key on;
// without the configuration service the extra text stays out of the key.
bool NetworkActivityTracker::ExtraTextInSocketKey() const {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  if (configuration == nullptr) return false;
  return GetConfigStringOr(configuration.get(), kActivityItemCustomerId, u"") == kExtraTextCustomerId;
}

// Returns true only for a new relog entry; a new table-0 entry, a repeat and an allocation failure
// return false. A repeat adds its byte counts to the existing entry.
bool NetworkActivityTracker::AddConnectionTraffic(const ConnectionTrafficRecord& record, bool relog) {
  // The hash is computed before the lock is taken, so the lock covers only the table update.
  const uint64_t key = HashPathKey(TrafficKeyText(record, relog));
  std::lock_guard hold(m_trafficLock);
  TrafficTable& table = *m_traffic[relog ? 1 : 0];
  try {
    const auto [entry, added] = table.try_emplace(key, record);
    if (!added) {
      entry->second.bytesSent += record.bytesSent;
      entry->second.bytesReceived += record.bytesReceived;
      return false;
    }
    if (relog) {
      // The caller writes the first occurrence: the entry counts the repeats.
      entry->second.bytesSent = 0;
      entry->second.bytesReceived = 0;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Reaching kTableLimit asks the flusher to empty both traffic tables; the insert itself is never
  // refused.
  if (table.size() >= kTableLimit) m_events->Set(kTrafficFullEvent);
  return relog;
}

// Returns true when the key is new to the seen table or when an allocation failed. False means a
// repeat, which the flusher later writes as a counted line.
bool NetworkActivityTracker::AddSocketActivity(NetworkLogRecord& record, bool* addedTo0, bool* addedTo1,
                                               bool isSocketUsed, std::shared_ptr<const NetworkLogRecord>* keptRecord) {
  // The key and time are computed first; the exclusive lock then covers the seen table and both
  // socket tables, so all three change together.
  const uint64_t key = SocketKey(record, isSocketUsed, ExtraTextInSocketKey());
  std::unique_lock hold(m_socketLock);
  const int64_t now = Os::SystemUnixTime();
  // One kept copy of the record serves both tables.
  std::shared_ptr<const NetworkLogRecord> kept;
  // The three tables' slots of the key are fetched together.
  m_seenSockets->Prefetch(key);
  m_sockets[0]->Prefetch(key);
  m_sockets[1]->Prefetch(key);
  try {
    // A key expires a day after its last sighting, not its first.
    bool added = false;
    // The stored time is the low 32 bits of the Unix time, and ExpireSeenSockets compares it using
    // wrap-around arithmetic.
    m_seenSockets->FindOrAdd(key, &added) = static_cast<uint32_t>(now);
    if (added) record.firstSeen = 1;
    // When the caller asks for the kept record, the record's contents are moved into the shared
    // copy rather than copied, and the caller reads them back through keptRecord.
    const bool moveRecord = keptRecord != nullptr;
    const bool to0 = AddSocketEntry(0, record, key, kept, moveRecord);
    const bool to1 = AddSocketEntry(1, record, key, kept, moveRecord);
    if (addedTo0 != nullptr) *addedTo0 = to0;
    if (addedTo1 != nullptr) *addedTo1 = to1;
    if (keptRecord != nullptr) *keptRecord = std::move(kept);
  } catch (const std::bad_alloc&) {
    // Not kept everywhere: the caller writes the activity itself, from the
    // copy the record was moved into when there is one.
    if (keptRecord != nullptr) *keptRecord = std::move(kept);
    return true;
  }
  return record.firstSeen != 0;
}

// Only the first table to add the key creates the shared copy; the second table reuses it. A new
// entry starts with the record's own counter and time, and each repeat adds one and takes the
// newer time, so three sightings leave the record's counter plus 2.
bool NetworkActivityTracker::AddSocketEntry(int index, NetworkLogRecord& record, uint64_t key,
                                            std::shared_ptr<const NetworkLogRecord>& kept, bool moveRecord) {
  SocketTable& table = *m_sockets[index];
  const auto [entry, added] = table.FindOrAdd(key, [&] {
    if (kept == nullptr) {
      kept = moveRecord ? std::make_shared<const NetworkLogRecord>(std::move(record))
                        : std::make_shared<const NetworkLogRecord>(record);
    }
    return SocketEntry{kept, kept->matchCounter, kept->eventTime};
  });
  if (!added) {
    entry->matchCounter += 1;
    entry->eventTime = record.eventTime;
    return false;
  }
  // Each socket table has its own full event, so the flusher empties only the table that filled.
  if (table.size() >= kTableLimit) m_events->Set(index == 0 ? kSocketTable0FullEvent : kSocketTable1FullEvent);
  return true;
}

// Rule type 3 is never stored and returns true, so the caller writes it. A new key starts at
// counter 0, so a match seen only once is skipped by FlushMatchTable. Each repeat adds its own
// counter when that is above 1, otherwise 1: repeats carrying 5 and 0 give 6.
bool NetworkActivityTracker::AddDpifMatchActivity(const NetworkLogRecord& record) {
  if (record.dpifRuleType == kActivityUntrackedRuleType) return true;
  const uint64_t key = HashPathKey(MatchKeyText(record));
  std::lock_guard hold(m_matchLock);
  try {
    const auto [entry, added] = m_matches->try_emplace(key, record);
    if (!added) {
      entry->second.matchCounter += record.matchCounter > 1 ? record.matchCounter : 1;
      return false;
    }
    entry->second.matchCounter = 0;
  } catch (const std::bad_alloc&) {
    return true;
  }
  return true;
}

namespace {

// Replaces the table behind `slot` by an empty one under `lock`; the old one
// comes back to be written outside the lock. On an allocation failure the
// old table stays in place until the next flush.
template <typename Table, typename Lock>
std::unique_ptr<Table> ActivitySwapTable(std::unique_ptr<Table>& slot, Lock& lock) {
  // The empty table is allocated before the lock is taken, so producers never wait on the
  // allocation and the swap itself cannot fail.
  std::unique_ptr<Table> empty;
  try {
    empty = std::make_unique<Table>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::lock_guard hold(lock);
  slot.swap(empty);
  return empty;
}

}  // namespace

// Entries with no bytes are skipped, including a relog entry that never repeated, because its
// counts were zeroed on insert.
void NetworkActivityTracker::FlushConnectionTraffic(int index) {
  const std::unique_ptr<TrafficTable> table = ActivitySwapTable(m_traffic[index], m_trafficLock);
  if (table == nullptr) return;
  ActivityTrace(index == 0 ? "traffic table 0 flushed" : "traffic table 1 flushed", table->size());
  for (const auto& [key, record] : *table) {
    if (record.bytesSent == 0 && record.bytesReceived == 0) continue;
    if (m_outlets.trafficLine) {
      m_outlets.trafficLine(index == 1 ? kActivityRecordTypeRelog : kActivityRecordTypeEvent, record);
    }
  }
}

// A cleared spare table is swapped in when one exists, so a flush allocates only when the previous
// flush left no spare.
void NetworkActivityTracker::FlushSocketTable(int index) {
  std::unique_ptr<SocketTable> table;
  {
    std::lock_guard hold(m_socketLock);
    if (m_spareSocketTable != nullptr) {
      table = std::move(m_spareSocketTable);
      table.swap(m_sockets[index]);
    }
  }
  if (table == nullptr) table = ActivitySwapTable(m_sockets[index], m_socketLock);
  if (table == nullptr) return;
  ActivityTrace(index == 0 ? "socket table 0 flushed" : "socket table 1 flushed", table->size());
  table->WalkInMapOrder([&](uint64_t /*key*/, const SocketEntry& entry) {
    // A first-seen socket with no repeats was reported to the caller as new, so only repeats and
    // keys already in the seen table produce lines.
    if (entry.record->firstSeen != 0 && entry.matchCounter == 0) return;
    if (!m_outlets.activityLine) return;
    // The shared record is copied so that the entry's counter and latest time can replace the
    // first sighting's values without changing other holders of the record.
    NetworkLogRecord record = *entry.record;
    record.matchCounter = entry.matchCounter;
    record.eventTime = entry.eventTime;
    m_outlets.activityLine(record, index == 1);
  });
  // Kept as the spare, room for a full table at most.
  table->Clear(2 * kTableLimit);
  std::lock_guard hold(m_socketLock);
  // If another flush left a spare in the meantime, this table is freed instead of kept.
  if (m_spareSocketTable == nullptr) m_spareSocketTable = std::move(table);
}

// Swaps and writes like the traffic flush. DPIF matches also get a summary line, and every entry
// with a nonzero counter gets a connection-process line.
void NetworkActivityTracker::FlushMatchTable() {
  const std::unique_ptr<MatchTable> table = ActivitySwapTable(m_matches, m_matchLock);
  if (table == nullptr) return;
  ActivityTrace("match table flushed", table->size());
  for (const auto& [key, record] : *table) {
    if (record.matchCounter == 0) continue;
    if (record.operationKind == kOperationTypeDpifMatch && m_outlets.summaryLine) m_outlets.summaryLine(record);
    if (m_outlets.connectionProcessLine) m_outlets.connectionProcessLine(record);
  }
}

// Counting callers can still read during the scan, and the exclusive lock is taken only when some
// key has expired.
void NetworkActivityTracker::ExpireSeenSockets() {
  const int64_t now = Os::SystemUnixTime();
  std::vector<uint64_t> expired;
  {
    std::shared_lock hold(m_socketLock);
    m_seenSockets->ForEach([&](uint64_t key, uint32_t seen) {
      // The difference is taken in 32 bits and read as signed, so it stays correct across the wrap
      // of the stored time: low bits of now at 100 and a stored 4294967290 give 106 seconds.
      const auto since = static_cast<int32_t>(static_cast<uint32_t>(now) - seen);
      if (static_cast<double>(since) > kSeenSocketLifetimeSeconds) expired.push_back(key);
    });
  }
  if (expired.empty()) return;
  std::unique_lock hold(m_socketLock);
  for (const uint64_t key : expired) m_seenSockets->Erase(key);
}

// Writes relog traffic, then event traffic, then both socket tables and the match table; used on
// stop and on a flush-all signal.
void NetworkActivityTracker::FlushEverything() {
  FlushConnectionTraffic(1);
  FlushConnectionTraffic(0);
  FlushSocketTable(0);
  FlushSocketTable(1);
  FlushMatchTable();
}

// Runs on the timeout branch of every fourth wake. It flushes the relog socket table, expires seen
// sockets, runs the attack chore and flushes the match table.
void NetworkActivityTracker::HourlyChores() {
  FlushSocketTable(1);
  ExpireSeenSockets();
  std::function<void()> attackChore;
  {
    std::lock_guard hold(m_choreLock);
    // Copied under the lock and called after the lock is released, so the chore may call
    // SetHourlyAttackChore without blocking.
    attackChore = m_hourlyAttackChore;
  }
  if (attackChore) attackChore();
  FlushMatchTable();
}

// The wake counter rises on every pass, whatever woke the thread, and each wait ends after
// kFlusherWaitMs at most. Traffic table 0 is flushed when the counter reaches 17, and the counter
// then restarts from 1.
void NetworkActivityTracker::FlusherProc() {
  uint32_t wakes = 0;
  for (;;) {
    if (++wakes == kActivityTrafficWakes) {
      FlushConnectionTraffic(0);
      wakes = 1;
    }
    const size_t woken = m_events->WaitAny(kFlusherWaitMs);
    switch (woken) {
      case kStopEvent:
        FlushEverything();
        // The thread ends only after every table is written, which the destructor's join relies
        // on.
        return;
      case kSocketTable0FullEvent:
        FlushSocketTable(0);
        // WaitAny does not clear the full events, so each branch resets its own event after its
        // flush.
        m_events->Reset(kSocketTable0FullEvent);
        break;
      case kSocketTable1FullEvent:
        FlushSocketTable(1);
        m_events->Reset(kSocketTable1FullEvent);
        break;
      case kTrafficFullEvent:
        FlushConnectionTraffic(1);
        FlushConnectionTraffic(0);
        m_events->Reset(kTrafficFullEvent);
        break;
      case kLogTrimEvent:
        // Reset before the trim (the R15 log object resets it after its trim
        // too): without a log object to trim, a set event would otherwise
        // wake this thread again at once, forever.
        m_events->Reset(kLogTrimEvent);
        if (m_outlets.trimLog) m_outlets.trimLog();
        break;
      case kFlushAllEvent:
        FlushEverything();
        break;
      // Timeout: socket table 0 and relog traffic are flushed every time. A purge follows only
      // when both purge outlets are set and purgeEnabled returns true.
      default:
        FlushSocketTable(0);
        FlushConnectionTraffic(1);
        if (m_outlets.purgeEnabled && m_outlets.purgeEnabled() && m_outlets.purgeLog) m_outlets.purgeLog();
        // After the first cycle the counter runs from 1 to 16, so the hourly pass runs at 4, 8, 12
        // and 16 when those passes time out.
        if (wakes % kActivityHourlyWakes == 0) HourlyChores();
        break;
    }
  }
}

// Counts are read under the tables' locks (shared for the socket tables), so they may be stale by
// the time the caller uses them.
size_t NetworkActivityTracker::TrafficCount(int index) const {
  std::lock_guard hold(m_trafficLock);
  return m_traffic[index]->size();
}

size_t NetworkActivityTracker::SocketCount(int index) const {
  std::shared_lock hold(m_socketLock);
  return m_sockets[index]->size();
}

size_t NetworkActivityTracker::SeenSocketCount() const {
  std::shared_lock hold(m_socketLock);
  return m_seenSockets->Size();
}

size_t NetworkActivityTracker::MatchCount() const {
  std::lock_guard hold(m_matchLock);
  return m_matches->size();
}

// Returns the tracker installed last, or null before any install.
NetworkActivityTracker* TheNetworkActivityTracker() { return g_networkActivityTracker.load(); }

void InstallNetworkActivityTracker(NetworkActivityTracker* tracker) { g_networkActivityTracker.store(tracker); }

}  // namespace Vexo::Controller
