// COrlendaLog: the controller's one behaviour log object. It owns the road
// by which a finished line reaches the agent's log sink (event filter,
// per-kind validation with the kind-60 wrapper for rejected lines, the
// hand-over with the record type), the remembered canonical paths of the
// decanonicalization export and the host's report sink. The R15 form
// (agents below "03.20.00.0000") and the R16 form differ in what they keep
// of the lines they sent.
//
// The controller core makes it at initialisation (CreateLogObject), hands it
// the agent's log sink, installs it as the global log object for the writers
// and destroys it at finalisation, after every call in flight has left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controller/log/log_object_memory.h"
#include "controller/util/channels/log_line_dedup_set.h"
#include "controller/util/paths/remembered_path_list.h"
#include "framework/vexo_ptr.h"

struct AgentLogInterface;
class IConfigurable;
class IVexoInterface;

namespace Vexo::Controller {

class CLogStore;
class COperationInfoBase;
struct SentEventMaps;

// The event filter's answer for a composed line (kFilterAllow, kFilterBan,
// kFilterFilterable, kFilterWmiQueryGroup); unset while no filter table is
// loaded.
using EventFilterMatcher = std::function<int32_t(std::string_view line)>;
// The same answer, with the MaxEvents of the filter entry that gave it
// written to `maxEvents` (left alone when no entry applies).
using EventFilterEntryMatcher = std::function<int32_t(std::string_view line, int32_t* maxEvents)>;

class COrlendaLog {
 public:
  COrlendaLog();
  virtual ~COrlendaLog();
  COrlendaLog(const COrlendaLog&) = delete;
  COrlendaLog& operator=(const COrlendaLog&) = delete;

  // --- Virtual operations ---
  virtual void OnConfigChanged(uint32_t scope, uint32_t item);
  // Puts a decoration on the line stored for the event; false when nothing
  // was decorated.
  virtual bool Decorate(uint64_t eventId, std::u16string_view first, std::u16string_view second, bool update) = 0;
  virtual void Purge();
  virtual void Trim();
  // The hand-over to the sink: "\n" appended, 0x100 added to the record type
  // when the time-source code is 1. True when the sink accepted the line.
  virtual bool SendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, uint64_t eventId);
  // The three fields that follow the time-source code of a kind-1 line,
  // with their separators: ";;;0" unless a stored line of the operation's
  // event says otherwise.
  virtual std::string GetLastSentText(COperationInfoBase* operation);

  // --- The road ---
  // The writers' entry: the event filter for verdict kFilterNotAsked, then
  // validation and hand-over. False when the line was banned, rejected or
  // not accepted.
  bool WriteLogLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, int32_t filterVerdict,
                    uint64_t eventId);
  // Validation and hand-over without the event filter; a rejected line goes
  // out as a kind-60 line carrying it in Base64, and the answer is false.
  bool ValidateAndSendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, uint64_t eventId);
  // A five-field line: kind, current log time, Base64 of `bytes`, current
  // event time, time-source code. Neither validated nor filtered; true when
  // the sink took it.
  bool WriteWrappedLine(uint32_t recordType, int32_t kind, std::string_view bytes, uint64_t eventId);

  // --- Wiring ---
  void SetLogSink(AgentLogInterface* sink) { m_sink = sink; }
  AgentLogInterface* LogSink() const { return m_sink; }
  // The event filter's matcher; an empty one means no table is loaded. One
  // set with SetEventFilter gives every verdict a MaxEvents of 0.
  void SetEventFilter(EventFilterMatcher matcher);
  void SetEventFilterWithMaxEvents(EventFilterEntryMatcher matcher);
  // The verdict for a line; `maxEvents` (when given) receives the MaxEvents
  // of the applying filter entry, 0 when none applies.
  int32_t MatchEventFilter(std::string_view line, int32_t* maxEvents = nullptr) const;
  bool HasEventFilter() const;

  // The line store of the quota and the line filter; null without one and
  // once Shutdown has let it go. A writer holds it for the line it writes:
  // the last holder frees it.
  std::shared_ptr<CLogStore> Store() const { return m_store.load(std::memory_order_acquire); }
  void SetStore(std::unique_ptr<CLogStore> store);

  // The host's detection report sink, refreshed at every service start
  // while writers on other threads use it: each takes its own reference,
  // which keeps the sink it got alive until it is done.
  VexoPtr<IVexoInterface> ReportSink() const {
    std::lock_guard hold(m_reportSinkLock);
    return m_reportSink;
  }
  // Holds `sink` (null: none) in place of the one held, which is let go
  // outside the lock.
  void SetReportSink(VexoPtr<IVexoInterface> sink) {
    {
      std::lock_guard hold(m_reportSinkLock);
      m_reportSink.swap(sink);
    }
  }

  // Remembers a canonical path with the real path behind it; true when an
  // entry of the same key was stored already (nothing is added then).
  bool RememberCanonicalPath(std::u16string_view canonical, std::u16string_view realPath, std::u16string_view suffix);
  // The remembered paths (guarded by their own sync element), read by the
  // decanonicalization export.
  RememberedPathList& RememberedPaths() { return m_rememberedPaths; }

  // The written-record list, the application-control key set and the
  // data-control quota of the record writers.
  LogObjectMemory& Memory() { return m_memory; }

  // The keys of the monitored-registry (kind 27) and monitored-file (kind
  // 26) lines written, so that each is written once while its key is kept.
  LogLineDedupSet& MonitoredRegistryLineSet() { return m_monitoredRegistryLines; }
  LogLineDedupSet& MonitoredFileLineSet() { return m_monitoredFileLines; }

  // Starts the data-control line keys (kind-300 lines are then written once
  // per key) and the log store's two flusher threads, then reads the
  // excluded folder (item 0x03042001) through the configuration manager.
  void Init();
  // From the start of the service stop the store's merges keep nothing.
  void BeginStop();
  // Asks the log store's event flusher to flush every map it owns.
  void SetFlushEvent();

  // The stop: the log store's flushers write what is merged and end, then
  // the store is let go (freed once no writer holds it any more).
  void Shutdown();

  // The agent message line (kind 0): the message, the log time, the
  // machine's description, the event time and the time-source code; at
  // agent versions 03.20.00.0000 and above two more fields, which a timed
  // system event (time in seconds since 1970 and type both non-zero) fills
  // with its type and boot mode (none for 0xFFFFFFFF), its own time taking
  // the log time's place with code 2. Nothing while item 0x01012055 is off.
  // True when the sink took the line.
  bool WriteAgentMessageLine(std::u16string_view message, uint64_t eventSeconds = 0, int32_t eventType = 0,
                             uint32_t bootMode = 0xFFFFFFFF, uint64_t eventId = 0);

 private:
  AgentLogInterface* m_sink = nullptr;
  mutable std::mutex m_reportSinkLock;
  VexoPtr<IVexoInterface> m_reportSink;
  RememberedPathList m_rememberedPaths;
  LogObjectMemory m_memory;
  mutable std::mutex m_filterLock;
  std::shared_ptr<const EventFilterEntryMatcher> m_filter;
  // Whether m_filter is set, written with it: every line asks, without the lock.
  std::atomic<bool> m_hasFilter{false};
  // Shared with the writers that hold it: one may still be counting when
  // Shutdown lets it go.
  std::atomic<std::shared_ptr<CLogStore>> m_store;
  LogLineDedupSet m_monitoredRegistryLines{"MonitoredRegistryLineSet"};
  LogLineDedupSet m_monitoredFileLines{"MonitoredFileLineSet"};
  // Whether Init started the process's data-control line keys; the
  // destructor stops them then.
  bool m_startedLineKeys = false;
};

// The form for agents below "03.20.00.0000". While the sent-event switch
// (item 0x01016002) is on, it keeps per event id the newest line sent for it
// in the shared sent-event section, so that a decoration arriving later is
// merged into that line's decoration group and the line is sent again; a
// decoration that arrives before any line of its event waits as a pending
// tail for the event's next line (GetLastSentText).
struct SentEventLimits {
  // A map reaching this many entries asks for a trim (the network-activity
  // tracker's log-trim event); the trim cuts a map above it.
  size_t mostEntries = 2'500'000;
  // The entries with the smallest event ids a trim erases.
  size_t trimmedEntries = 750'000;
};

// An event another object waits on: the network-activity tracker's log-trim
// event, which wakes its flusher to call Trim.
class LogTrimEvent {
 public:
  virtual ~LogTrimEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
};

class COrlendaLogR15 : public COrlendaLog {
 public:
  // Opens the section when the switch reads true.
  explicit COrlendaLogR15(SentEventLimits limits = {});
  // Closes this object's use of the section; the maps stay for the others.
  ~COrlendaLogR15() override;

  // Item 0x01016002 on opens the section; off empties both shared maps (for
  // every object that shares them) and closes it.
  void OnConfigChanged(uint32_t scope, uint32_t item) override;
  // Merges the texts into the decoration group of the event's kept line and
  // sends the merged line again (record type 0x666), or keeps them as the
  // event's pending tail. True when a kept line of the event was found and
  // its group located; the update flag is not used.
  bool Decorate(uint64_t eventId, std::u16string_view first, std::u16string_view second, bool update) override;
  // Drops entries whose event id, read as nanoseconds since 1970, is more
  // than 43,200 s old.
  void Purge() override;
  // Cuts each map above the limit by its smallest event ids, then resets the
  // log-trim event.
  void Trim() override;
  // Keeps the line as its event's newest (switch on, event id not 0, a kept
  // kind), then sends it.
  bool SendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, uint64_t eventId) override;
  // The pending tail of the operation's event (event id 0 without an
  // operation), handed out once; ";;;0" when there is none or the switch is
  // off.
  std::string GetLastSentText(COperationInfoBase* operation) override;

  // This object's use of the sent-event section; true while it is open.
  bool OpenSentEventSection();
  void CloseSentEventSection();
  bool IsSentEventSectionOpen() const { return m_sectionOpen.load(std::memory_order_acquire); }

  // The network-activity tracker's log-trim event (manual reset), which this
  // object sets when a map reaches the limit and resets after a trim. The
  // core hands it over once the tracker exists (null: none; a full map is
  // then only traced).
  void SetLogTrimEvent(std::shared_ptr<LogTrimEvent> event) { m_logTrimEvent.store(std::move(event)); }

  // The kept line and pending tail of an event, for tests and traces; false
  // when there is none.
  bool FindSentLine(uint64_t eventId, std::string* line) const;
  bool FindPendingTail(uint64_t eventId, std::string* tail) const;
  size_t SentLineCount() const;
  size_t PendingTailCount() const;

 private:
  void SignalLogTrimEvent();

  const SentEventLimits m_limits;
  // This object's hold of the section's maps, null while it is closed;
  // read and replaced under m_mapsLock (Maps() hands out a hold).
  std::shared_ptr<SentEventMaps> Maps() const;
  mutable std::mutex m_mapsLock;
  std::shared_ptr<SentEventMaps> m_maps;
  // Whether m_maps is set, written with it; opening and closing are each one
  // step under m_sectionLock. A line asks this first, so that while the
  // section is closed it takes no hold of the maps.
  std::mutex m_sectionLock;
  std::atomic<bool> m_sectionOpen{false};
  std::atomic<std::shared_ptr<LogTrimEvent>> m_logTrimEvent;
};

// The form for agents at or above "03.20.00.0000".
class COrlendaLogR16 : public COrlendaLog {
 public:
  ~COrlendaLogR16() override;
  // Item 0x01016002 opens or closes this load's use of the event-log map.
  void OnConfigChanged(uint32_t scope, uint32_t item) override;
  // True when the event's line is recorded as written (states 0, 2, 3, 4);
  // the texts and the flag are not used.
  bool Decorate(uint64_t eventId, std::u16string_view first, std::u16string_view second, bool update) override;
  // This load's use of the shared event-log map: opened when the sent-event
  // switch is on, closed when it is off and when the object goes.
  void OpenEventLogMap();
  void CloseEventLogMap();
};

// Makes the log object of the generation with the agent's log sink (null:
// none, every line answers false). Without an event filter (its owner hands
// it over with UseEventFilterTable) every line answers Allow.
std::unique_ptr<COrlendaLog> CreateLogObject(bool r16, AgentLogInterface* sink);

class EventFilterTable;
// Makes `table` the log object's event filter, matched with the customer
// account id (item 0x01012001) the configuration service holds at the time.
void UseEventFilterTable(COrlendaLog& log, std::shared_ptr<const EventFilterTable> table);

// The global log object the writers use; null while there is none. The
// owner installs it after making it and removes it (null) before destroying
// it, when no writer runs any more.
void InstallLogObject(COrlendaLog* log);
COrlendaLog* TheLogObject();

// The configuration service the road reads its items with (agent version,
// switches); null when there is none.
VexoPtr<IConfigurable> LogConfigService();

}  // namespace Vexo::Controller
