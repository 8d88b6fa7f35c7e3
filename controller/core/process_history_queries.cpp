/*
 * Answers the controller's questions about host processes from the host's process history service:
 * a process's uid, its parent's id and its user name, each looked up through HistoryGetProcess. It
 * also keeps a uid cache by process id, and installs a hooks object that serves the utilities'
 * process lookups through the same lookup. The hooks stay in use from InstallProcessHistoryQueries
 * until RemoveProcessHistoryQueries.
 */
#include "controller/core/process_history_queries.h"

#include "controller/core/core_trace.h"
#include "controller/util/system/process_history_hooks.h"

namespace Vexo::Controller {
namespace {

std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

void TraceHistory(const char* what, uint64_t processId) {
  CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceProcessHistory, "{} {}", what,
                      processId);
}

// Process ids of the service are 32-bit: a wider one is no process.
bool FitsProcessId(uint64_t processId) { return processId <= 0xFFFFFFFFull; }

}  // namespace

VexoPtr<HostProcessObject> HistoryGetProcess(ProcessHistoryService* service, uint32_t processId) {
  // A null service answers null without any lookup, so every query below tolerates a missing
  // service.
  if (service == nullptr) return nullptr;
  return VexoPtr<HostProcessObject>::Adopt(service->FindProcess(processId));
}

uint64_t QueryProcessUidByPid(ProcessHistoryService* service, uint64_t processId) {
  // An id above 32 bits is treated like an unknown process rather than truncated, so 0x1'0000'0005
  // is not looked up as 5.
  const VexoPtr<HostProcessObject> process =
      FitsProcessId(processId) ? HistoryGetProcess(service, static_cast<uint32_t>(processId)) : nullptr;
  if (process == nullptr) {
    TraceHistory("process history: no process object of", processId);
    return 0;
  }
  return process->GetUid();
}

uint64_t HistoryGetProcessValue(ProcessHistoryService* service, uint64_t processId) {
  // Answers the parent's id only when the parent is itself found in the history; if the process or
  // its parent is missing, or the id is too wide, the answer is kHistoryUnknownProcess. For
  // example, process 1234 with parent 567 that is still known answers 567.
  if (!FitsProcessId(processId)) return kHistoryUnknownProcess;
  const VexoPtr<HostProcessObject> process = HistoryGetProcess(service, static_cast<uint32_t>(processId));
  if (process == nullptr) return kHistoryUnknownProcess;
  const VexoPtr<HostProcessObject> related = HistoryGetProcess(service, process->GetParentProcessId());
  if (related == nullptr) return kHistoryUnknownProcess;
  return related->GetProcessId();
}

int32_t HistoryCollectProcessItems(ProcessHistoryService* service, uint64_t processId, std::u16string& out) {
  int32_t status = kHistoryNothingKnown;
  const VexoPtr<HostProcessObject> process =
      FitsProcessId(processId) ? HistoryGetProcess(service, static_cast<uint32_t>(processId)) : nullptr;
  if (process != nullptr) {
    std::u16string user = Text(process->GetUserName());
    // `out` is written only when a non-empty user name is known; otherwise it keeps its value and
    // the status stays kHistoryNothingKnown.
    if (!user.empty()) {
      out = std::move(user);
      status = 0;
    }
  }
  TraceHistory(status == 0 ? "process history: user known of" : "process history: no user of", processId);
  return status;
}

int32_t HistoryRecordsNotOffered(const char* query) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelInformation, kCoreTraceNotBuilt,
                      "process history: {}: the host's service offers no record lists yet; nothing known", query);
  // Always answers nothing known, whatever the query.
  return kHistoryNothingKnown;
}

uint64_t ProcessUidCache::ResolveProcessUidCached(ProcessHistoryService* service, uint64_t processId, bool refresh,
                                                  bool* added, bool* refreshed) {
  if (added != nullptr) *added = false;
  if (refreshed != nullptr) *refreshed = false;
  // Process id 0 is never looked up or cached, and both flags stay false.
  if (processId == 0) return 0;
  // Serialises whole resolutions, so only one caller queries the service at a time. The map lock
  // is held only around map access, so Size() is not held up by a slow query.
  std::lock_guard resolution(m_resolution);
  bool found = false;
  uint64_t uid = 0;
  {
    std::lock_guard hold(m_mapLock);
    if (const auto cached = m_uids.find(processId); cached != m_uids.end()) {
      found = true;
      uid = cached->second;
    }
  }
  if (found && !refresh) return uid;
  // Set only when a cached entry existed and the caller asked for a refresh.
  const bool wasRefreshed = refresh && found;
  bool wasAdded = false;
  uid = QueryProcessUidByPid(service, processId);
  // A uid of 0 is not cached, and any older entry stays in the map even though 0 is answered.
  if (uid != 0) {
    try {
      std::lock_guard hold(m_mapLock);
      m_uids[processId] = uid;
    } catch (const std::bad_alloc&) {
      // Not cached; the answer stands.
    }
    // Reported as added even when the entry already existed, or when storing it failed for lack of
    // memory.
    wasAdded = true;
  } else {
    TraceHistory("process uid cache: no uid of", processId);
  }
  if (added != nullptr) *added = wasAdded;
  if (refreshed != nullptr) *refreshed = wasRefreshed;
  return uid;
}

size_t ProcessUidCache::Size() const {
  std::lock_guard hold(m_mapLock);
  return m_uids.size();
}

namespace {

// The utilities' seam: the service of the provider they pass.
class CoreProcessHistoryHooks final : public ProcessHistoryHooks {
 public:
  bool FindProcess(IVexoInterface* serviceProvider, uint32_t processId, HistoryProcessFacts& facts) override {
    // The facts are filled only when the process is found; otherwise they are left as they were.
    const VexoPtr<HostProcessObject> process = Find(serviceProvider, processId);
    if (process == nullptr) return false;
    facts.available = true;
    facts.userName = Text(process->GetUserName());
    facts.imagePath = Text(process->GetImagePath());
    facts.startTime = process->GetStartTime();
    return true;
  }

  bool QueryProcessProperty(IVexoInterface* serviceProvider, uint32_t processId, uint32_t code) override {
    const VexoPtr<HostProcessObject> process = Find(serviceProvider, processId);
    return process != nullptr && process->QueryProperty(code);
  }

 private:
  static VexoPtr<HostProcessObject> Find(IVexoInterface* serviceProvider, uint32_t processId) {
    VexoPtr<ProcessHistoryService> service;
    // With a null provider the service stays null, and HistoryGetProcess then answers null.
    if (serviceProvider != nullptr) service.QueryFrom(serviceProvider);
    return HistoryGetProcess(service.get(), processId);
  }
};

CoreProcessHistoryHooks& Hooks() {
  // A single function-local instance, so the pointer handed to InstallProcessHistoryHooks stays
  // valid for the program's life.
  static CoreProcessHistoryHooks hooks;
  return hooks;
}

}  // namespace

void InstallProcessHistoryQueries() { InstallProcessHistoryHooks(&Hooks()); }

// Passing null takes the hooks away from the utilities.
void RemoveProcessHistoryQueries() { InstallProcessHistoryHooks(nullptr); }

}  // namespace Vexo::Controller
