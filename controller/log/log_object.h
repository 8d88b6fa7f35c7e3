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

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controller/util/paths/remembered_path_list.h"
#include "framework/vexo_ptr.h"

struct AgentLogInterface;
class IConfigurable;
class IVexoInterface;

namespace Vexo::Controller {

class CLogStore;
class COperationInfoBase;

// The event filter's answer for a composed line (kFilterAllow, kFilterBan,
// kFilterFilterable, kFilterWmiQueryGroup); unset while no filter table is
// loaded.
using EventFilterMatcher = std::function<int32_t(std::string_view line)>;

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
  // event time, time-source code. Neither validated nor filtered.
  void WriteWrappedLine(uint32_t recordType, int32_t kind, std::string_view bytes, uint64_t eventId);

  // --- Wiring ---
  void SetLogSink(AgentLogInterface* sink) { m_sink = sink; }
  AgentLogInterface* LogSink() const { return m_sink; }
  // The event filter's matcher; an empty one means no table is loaded.
  void SetEventFilter(EventFilterMatcher matcher);
  int32_t MatchEventFilter(std::string_view line) const;
  bool HasEventFilter() const;

  // The line store of the quota and the line filter; null without one.
  CLogStore* Store() const { return m_store.get(); }
  void SetStore(std::unique_ptr<CLogStore> store);

  // The host's detection report sink, refreshed at every service start.
  VexoPtr<IVexoInterface>& ReportSink() { return m_reportSink; }

  // Remembers a canonical path with the real path behind it; true when an
  // entry of the same key was stored already (nothing is added then).
  bool RememberCanonicalPath(std::u16string_view canonical, std::u16string_view realPath,
                             std::u16string_view suffix);
  // The remembered paths (guarded by their own sync element), read by the
  // decanonicalization export.
  RememberedPathList& RememberedPaths() { return m_rememberedPaths; }

  // Wakes the log store's flush thread. Not built yet: nothing to wake.
  void SetFlushEvent();

  // The stop: the log store's threads end here (nothing to end until the
  // store is built).
  void Shutdown();

  // The agent message line (kind 0), e.g. "Starting Orlenda Agent" when the
  // agent starts. Not built yet: writes nothing and answers false.
  bool WriteAgentMessageLine(std::u16string_view message);
  // The report lines of the report exports ("WriteReport555", "WriteReport556",
  // "WriteReport1100"). Not built yet: write nothing.
  void WriteReportLine(const char* report);
  // The ids the log keeps for a process uid. Not built yet: leaves them as
  // they are.
  void GetOperationIdsFromUid(uint64_t uid, uint32_t* first, uint16_t* second, uint32_t* third);

 private:
  AgentLogInterface* m_sink = nullptr;
  VexoPtr<IVexoInterface> m_reportSink;
  RememberedPathList m_rememberedPaths;
  mutable std::mutex m_filterLock;
  std::shared_ptr<const EventFilterMatcher> m_filter;
  // Kept until the object goes: a writer may still be counting at the stop.
  std::unique_ptr<CLogStore> m_store;
};

// The form for agents below "03.20.00.0000".
class COrlendaLogR15 : public COrlendaLog {
 public:
  bool Decorate(uint64_t eventId, std::u16string_view first, std::u16string_view second, bool update) override;
  // The sent-event section: where sent lines are kept by event id.
  void OpenSentEventSection();
};

// The form for agents at or above "03.20.00.0000".
class COrlendaLogR16 : public COrlendaLog {
 public:
  ~COrlendaLogR16() override;
  bool Decorate(uint64_t eventId, std::u16string_view first, std::u16string_view second, bool update) override;
  // This load's use of the shared event-log map: opened when the sent-event
  // switch is on, closed when it is off and when the object goes.
  void OpenEventLogMap();
  void CloseEventLogMap();
};

// Makes the log object of the generation with the agent's log sink (null:
// none, every line answers false), with the event filter of "KVXOLEv.dat"
// when the file holds filters.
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
