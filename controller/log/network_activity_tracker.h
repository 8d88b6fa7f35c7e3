// NetworkActivityTracker: keeps the controller from writing one log line per
// network event. Connection traffic, socket activity and network matches are
// reduced to 64-bit keys (HashPathKey of a key text); events of one key are
// merged into one pending entry that carries a sum or a count, and the
// tracker's flusher thread writes the pending entries as lines every 15
// minutes, every hour, when a table reaches 16,384 entries, on request and at
// the stop. The first occurrence of a key is mostly written at once by its
// caller, so the flushed lines report the repeats.
//
// The flusher waits on six events on the installed clock: stop, socket table
// 0 full, socket table 1 full, traffic full, log trim (the R15 log object's)
// and flush all. Every table is held through a pointer: a flush swaps in an
// empty table under the lock and writes the old one after releasing it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "controller/events/closed_connection_record.h"
#include "controller/log/split_key_table.h"
#include "controller/log/log_records.h"
#include "controller/log/ordered_key_table.h"

namespace Vexo::Controller {

class NetworkActivityPort;
class LogTrimEvent;

// The traffic record the tracker keeps: what the firewall event keeps of a
// closed connection.
using ConnectionTrafficRecord = ClosedConnectionRecord;

class NetworkActivityTracker {
 public:
  // A table holding this many entries after an insertion signals its event.
  static constexpr size_t kTableLimit = 16'384;
  // The flusher's longest wait.
  static constexpr uint32_t kFlusherWaitMs = 900'000;
  // A socket key stays seen this long after its last sighting.
  static constexpr double kSeenSocketLifetimeSeconds = 86'400.0;
  // The customer whose socket keys also carry the record's extra text.
  static constexpr char16_t kExtraTextCustomerId[] = u"20190412";

  // The flusher's events in the order of its wait list.
  enum FlusherEvent : size_t {
    kStopEvent = 0,
    kSocketTable0FullEvent,
    kSocketTable1FullEvent,
    kTrafficFullEvent,
    kLogTrimEvent,
    kFlushAllEvent,
    kFlusherEventCount
  };

  // Where the flushed entries go and the chores of other objects. The
  // defaults write through the global log object (nothing without one); a
  // missing member does nothing.
  struct Outlets {
    std::function<void(uint32_t recordType, const ConnectionTrafficRecord& record)> trafficLine;
    std::function<void(const NetworkLogRecord& record, bool secondTable)> activityLine;
    std::function<void(const NetworkLogRecord& record)> summaryLine;
    std::function<void(const NetworkLogRecord& record)> connectionProcessLine;
    std::function<void()> trimLog;
    std::function<void()> purgeLog;
    // Whether the purge chore runs: bool item 0x01016002, default false.
    std::function<bool()> purgeEnabled;
  };
  static Outlets DefaultOutlets();

  NetworkActivityTracker();
  explicit NetworkActivityTracker(Outlets outlets);
  // Signals the stop when the thread still runs, waits for it (it flushes
  // every table) and frees the tables.
  ~NetworkActivityTracker();
  NetworkActivityTracker(const NetworkActivityTracker&) = delete;
  NetworkActivityTracker& operator=(const NetworkActivityTracker&) = delete;

  // Starts the flusher thread once; false when it cannot be started.
  bool StartFlusherThread();
  bool IsFlusherRunning() const { return m_thread.joinable(); }

  // The events other objects signal: the stop (the service stop), a flush of
  // everything (the controller's flush toggle).
  void SignalStop();
  void SignalFlushAll();
  // The log-trim event for the R15 log object, which sets it when a map is
  // full and resets it after trimming. It stays valid after the tracker is
  // gone (setting it then wakes nobody).
  std::shared_ptr<LogTrimEvent> LogTrimEventForLog() const;

  // The network-attack tracker's hourly account-block expiry, run by the
  // hourly pass while set (the core installs it while that tracker exists).
  void SetHourlyAttackChore(std::function<void()> chore);

  // Merges one connection into traffic table 1 (relog) or 0. True only when
  // relog is true and the key was new: the caller then writes the line.
  bool AddConnectionTraffic(const ConnectionTrafficRecord& record, bool relog);
  // Records one socket activity in the seen-socket table and both socket
  // tables; answers the record's first-seen flag (set here for a key not
  // seen within the last 24 hours). With `keptRecord`, a record the tables
  // keep is moved into their copy rather than copied, and *keptRecord is
  // that copy (read it instead of `record`, which is then emptied); it stays
  // null when no table took the record.
  bool AddSocketActivity(NetworkLogRecord& record, bool* addedTo0, bool* addedTo1, bool isSocketUsed,
                         std::shared_ptr<const NetworkLogRecord>* keptRecord = nullptr);
  // Merges one network match; true when the caller writes its lines now (a
  // key's first occurrence, or a record of DPIF rule type 3, not tracked).
  bool AddDpifMatchActivity(const NetworkLogRecord& record);

  // The flushes, run by the flusher thread (tests call them directly).
  void FlushConnectionTraffic(int index);
  void FlushSocketTable(int index);
  void FlushMatchTable();
  // Forgets the socket keys not seen for more than 24 hours.
  void ExpireSeenSockets();

  // The key texts (tests).
  static std::u16string TrafficKeyText(const ConnectionTrafficRecord& record, bool relog);
  static std::u16string SocketKeyText(const NetworkLogRecord& record, bool isSocketUsed, bool withExtraText);
  // HashPathKey of SocketKeyText, the text composed on the stack when it fits.
  static uint64_t SocketKey(const NetworkLogRecord& record, bool isSocketUsed, bool withExtraText);
  static std::u16string MatchKeyText(const NetworkLogRecord& record);

  // Entry counts (tests and traces).
  size_t TrafficCount(int index) const;
  size_t SocketCount(int index) const;
  size_t SeenSocketCount() const;
  size_t MatchCount() const;
  // Whether an event is set now (tests).
  bool IsEventSet(FlusherEvent event) const;

  // The connection-traffic act's view of the tracker.
  NetworkActivityPort& Port();

  class Events;

 private:
  // A socket table's entry: the record as it was first kept, shared by both
  // tables (a kept record never changes), and what its repeats change in
  // this table. A flush writes the record with this table's count and time.
  struct SocketEntry {
    std::shared_ptr<const NetworkLogRecord> record;
    uint64_t matchCounter = 0;
    uint64_t eventTime = 0;
  };
  // The seen sockets' last sightings, in arrays of slots (no order is ever
  // asked of them). It holds every key of the last day, so its slots are
  // kept small: the low 32 bits of a sighting's time (a difference of times
  // within 68 years is exact in them), up to three quarters used; it is
  // split into 64 parts that grow apart, so that no new socket waits while
  // the whole day's keys are placed again.
  using SeenTable = SplitKeyTable<uint32_t, 6, 3, 4>;
  using TrafficTable = std::unordered_map<uint64_t, ConnectionTrafficRecord>;
  // Socket entries are only added until the table is flushed whole; a flush
  // writes them in the order an unordered map of them would give.
  using SocketTable = OrderedKeyTable<SocketEntry>;
  using MatchTable = std::unordered_map<uint64_t, NetworkLogRecord>;

  bool AddSocketEntry(int index, NetworkLogRecord& record, uint64_t key, std::shared_ptr<const NetworkLogRecord>& kept,
                      bool moveRecord);

  void FlusherProc();
  void HourlyChores();
  void FlushEverything();
  bool ExtraTextInSocketKey() const;

  Outlets m_outlets;
  std::array<std::unique_ptr<TrafficTable>, 2> m_traffic;
  std::array<std::unique_ptr<SocketTable>, 2> m_sockets;
  // The last flushed socket table, emptied with its room kept: the next
  // flush puts it in place of the table it flushes, so that a table
  // refills without growing again (null until a flush, or when taken).
  std::unique_ptr<SocketTable> m_spareSocketTable;
  std::unique_ptr<SeenTable> m_seenSockets;
  std::unique_ptr<MatchTable> m_matches;
  std::shared_ptr<Events> m_events;
  std::thread m_thread;
  mutable std::shared_mutex m_socketLock;
  mutable std::mutex m_trafficLock;
  mutable std::mutex m_matchLock;
  std::mutex m_choreLock;
  std::function<void()> m_hourlyAttackChore;
  std::unique_ptr<NetworkActivityPort> m_port;
};

// The controller's tracker while it exists (null: none). The core installs
// it after making it and removes it before destroying it.
NetworkActivityTracker* TheNetworkActivityTracker();
void InstallNetworkActivityTracker(NetworkActivityTracker* tracker);

}  // namespace Vexo::Controller
