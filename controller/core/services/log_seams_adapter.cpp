/*
 * Answers the behaviour log's seams from the controller library's shared state.
 * ProcessSessionSourcesAdapter reports which sources exist: the controller, the session-id table,
 * an open process tree and the history service. It hands out HistorySessionProcess objects that
 * pair a history process with the service, so that parent lookups and the lineage check reach back
 * into the same history. DataControlRecordAccessAdapter reads a data-control record's category
 * mask and detail text from its byte image and clears its pending mark flags. The trust and
 * logon-session adapters build a fresh analysis environment around the running controller on each
 * call.
 */
#include "controller/core/services/log_seams_adapter.h"

#include <memory>

#include "controller/core/dispatch/controller_analysis_environment.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/dispatch/process_identity.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/log/data_control_lines.h"
#include "controller/rules/lineage_process.h"
#include "controller/rules/process_tree_section.h"
#include "framework/vexo_result.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {
namespace {

// The history service of the controller, or null.
VexoPtr<ProcessHistoryService> History() {
  // QueryFrom asks the generic holder for the history interface; a failed query is treated like an
  // absent service, so callers only ever see null or a queried service.
  VexoPtr<ProcessHistoryService> service;
  IVexoInterface* holder = ControllerLibrary().processHistory.service.get();
  if (holder == nullptr || Failed(service.QueryFrom(holder))) return nullptr;
  return service;
}

// Holds the history service beside the process, both for the object's life, so TreeId and Related
// can look further processes up in the same history.
class HistorySessionProcess final : public SessionProcess {
 public:
  HistorySessionProcess(VexoPtr<ProcessHistoryService> service, VexoPtr<HostProcessObject> process)
      : m_service(std::move(service)), m_process(std::move(process)) {}

  // 0 when the history keeps no value for the thread.
  uint32_t ThreadValue(uint32_t threadId) override {
    const uint32_t* value = m_process->GetThreadValue(threadId);
    return value != nullptr ? *value : 0;
  }
  uint32_t SessionId() override { return m_process->GetSessionId(); }
  uint32_t TreeId() override {
    ProcessTreeSection* tree = ControllerLibrary().processTreeSection.get();
    if (tree == nullptr) return 0;
    // The section checks the lineage through a view that walks this process's ancestry in the
    // history; without a tree section the id is 0.
    return tree->CheckProcessLineage(HistoryLineageProcess(m_service.get(), m_process));
  }
  uint64_t Uid() override { return m_process->GetUid(); }
  uint64_t StartTime() override { return m_process->GetStartTime(); }
  std::u16string CommandLine() override {
    const char16_t* text = m_process->GetCommandLine();
    return text != nullptr ? std::u16string(text) : std::u16string();
  }
  uint32_t ProcessId() override { return m_process->GetProcessId(); }
  std::u16string ImagePath() override {
    const char16_t* text = m_process->GetImagePath();
    return text != nullptr ? std::u16string(text) : std::u16string();
  }
  std::u16string UserText() override {
    const char16_t* text = m_process->GetUserName();
    return text != nullptr ? std::u16string(text) : std::u16string();
  }
  // The process the history relates to it: its parent, as the history's
  // process value of an id names it.
  std::unique_ptr<SessionProcess> Related() override {
    // A parent whose uid equals this process's own uid is not returned, so a caller following
    // Related step by step cannot keep getting the same process back.
    auto parent = VexoPtr<HostProcessObject>::Adopt(m_service->FindProcess(m_process->GetParentProcessId()));
    if (parent == nullptr || parent->GetUid() == m_process->GetUid()) return nullptr;
    return std::make_unique<HistorySessionProcess>(m_service, std::move(parent));
  }

 private:
  VexoPtr<ProcessHistoryService> m_service;
  VexoPtr<HostProcessObject> m_process;
};

class ProcessSessionSourcesAdapter final : public ProcessSessionSources {
 public:
  // The controller's pid-to-uid cache.
  bool HasUidCache() override { return ControllerLibrary().controller != nullptr; }
  bool HasSessionIdTable() override { return ControllerLibrary().sessionIdTable != nullptr; }
  // The tree counts only when the section exists and is open, matching the check
  // MarkProcessTreeEnded makes on the operations' side.
  bool HasProcessTree() override {
    const ProcessTreeSection* tree = ControllerLibrary().processTreeSection.get();
    return tree != nullptr && tree->IsOpen();
  }
  bool HasHistory() override { return History() != nullptr; }
  uint64_t ResolveProcessUid(uint64_t processId) override {
    // A process first met here gets its creation rebuilt and logged.
    return Controller::ResolveProcessUid(false, nullptr, processId);
  }
  uint64_t HistoryProcessValue(uint64_t processId) override {
    return HistoryGetProcessValue(History().get(), processId);
  }
  std::unique_ptr<SessionProcess> ProcessByUid(uint64_t uid) override {
    VexoPtr<ProcessHistoryService> service = History();
    if (service == nullptr) return nullptr;
    auto process = VexoPtr<HostProcessObject>::Adopt(service->FindProcessByUid(uid));
    if (process == nullptr) return nullptr;
    return std::make_unique<HistorySessionProcess>(std::move(service), std::move(process));
  }
  std::unique_ptr<SessionProcess> ProcessById(uint32_t processId) override {
    VexoPtr<ProcessHistoryService> service = History();
    if (service == nullptr) return nullptr;
    auto process = VexoPtr<HostProcessObject>::Adopt(service->FindProcess(processId));
    if (process == nullptr) return nullptr;
    return std::make_unique<HistorySessionProcess>(std::move(service), std::move(process));
  }
  // The path is copied to get a terminated string; any non-negative history status counts as
  // success, a negative one as failure.
  bool CollectLastMinuteUses(std::u16string_view path, std::list<std::u16string>& uses) override {
    VexoPtr<ProcessHistoryService> service = History();
    if (service == nullptr) return false;
    const std::u16string text(path);
    return HistoryCollectLastMinute(service.get(), text.c_str(), uses) >= 0;
  }
  // A non-positive age gives 0 without touching the table; a positive one is passed on as unsigned
  // seconds.
  uint16_t SessionShortId(uint32_t sessionId, int64_t seconds) override {
    SessionIdTable* table = ControllerLibrary().sessionIdTable.get();
    if (table == nullptr || seconds <= 0) return 0;
    return table->GetOrAddShortId(sessionId, static_cast<uint64_t>(seconds));
  }
};

// The data-control lines' view of the record tables' data-control records.
class DataControlRecordAccessAdapter final : public DataControlRecordAccess {
 public:
  // The same eight little-endian bytes the port calls the matched id. These accessors do not check
  // for null, so callers must pass a record.
  uint64_t CategoryMask(DataControlRecord* record) override {
    uint64_t mask = 0;
    for (uint32_t index = 0; index < 8; ++index) {
      mask |= uint64_t{record->image[kDataControlMatchedOffset + index]} << (8 * index);
    }
    return mask;
  }
  // Reads little-endian UTF-16 units up to kDataControlTextUnits, stopping at the first zero unit.
  std::u16string DetailText(DataControlRecord* record) override {
    std::u16string text;
    for (uint32_t index = 0; index < kDataControlTextUnits; ++index) {
      const uint32_t at = kDataControlTextOffset + 2 * index;
      const char16_t unit = static_cast<char16_t>(record->image[at] | (record->image[at + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }
  // Pending change flags are the record's markFlags, the field the port calls second flags.
  // Clearing them leaves the modified flag alone; MarkChanged sets it separately.
  uint32_t PendingChangeFlags(DataControlRecord* record) override { return record->markFlags; }
  void ClearPendingChangeFlags(DataControlRecord* record) override { record->markFlags = 0; }
  void MarkChanged(DataControlRecord* record) override { record->modified = 1; }
};

}  // namespace

// The trust decision of the generic writer's trust override, taken by the
// running controller's analysis; false without a controller.
bool ObjectTrustEvaluatorAdapter(COperationInfoBase& operation) {
  COrlendaController* controller = ControllerLibrary().controller.get();
  if (controller == nullptr) return false;
  // The environment and context live only for this call, pairing the controller with its current
  // analysis state; the logon-session probe below builds them the same way.
  ControllerAnalysisEnvironment environment(*controller);
  AnalysisContext context{environment, controller->AnalysisState()};
  return EvaluateObjectTrust(context, operation);
}

// The logon-session probe of the log's line flags, run by the running
// controller's analysis; nothing without a controller.
void LogonSessionProbeAdapter(COperationInfoBase& operation) {
  COrlendaController* controller = ControllerLibrary().controller.get();
  if (controller == nullptr) return;
  ControllerAnalysisEnvironment environment(*controller);
  AnalysisContext context{environment, controller->AnalysisState()};
  LookupLogonSession(context, operation);
}

ProcessSessionSources& TheProcessSessionSourcesAdapter() {
  static ProcessSessionSourcesAdapter sources;
  return sources;
}

DataControlRecordAccess& TheDataControlRecordAccessAdapter() {
  static DataControlRecordAccessAdapter dataControlRecords;
  return dataControlRecords;
}

}  // namespace Vexo::Controller
