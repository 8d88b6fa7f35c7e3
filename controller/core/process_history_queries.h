// The controller's thin layer over the host's process-history service: the
// process object of a process id, its uid, its related (parent) process, its
// user as DOMAIN\user, and a cache from process id to uid. Without a service
// every query answers as if nothing were known (null objects, 0x80000000,
// all ones, uid 0).
//
// The service's record lists (what processes did with a path, a content hash
// or a history object, and the per-process items of a target path) are not
// offered by the host's service yet: HistoryRecordsNotOffered names that
// seam and answers that nothing is known.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "framework/vexo_ptr.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {

inline constexpr int32_t kHistoryNothingKnown = static_cast<int32_t>(0x80000000u);
inline constexpr uint64_t kHistoryUnknownProcess = 0xFFFFFFFFFFFFFFFFull;

// The process object of a process id, or null (also without a service).
VexoPtr<HostProcessObject> HistoryGetProcess(ProcessHistoryService* service, uint32_t processId);

// The service's 64-bit uid of a process, 0 when unknown.
uint64_t QueryProcessUidByPid(ProcessHistoryService* service, uint64_t processId);

// The process id of the process's related (parent) process as the service
// knows it, or all ones when the process or its related process is unknown.
uint64_t HistoryGetProcessValue(ProcessHistoryService* service, uint64_t processId);

// DOMAIN\user of the process into `out`: 0, or 0x80000000 with `out`
// unchanged when the service knows no user of it.
int32_t HistoryCollectProcessItems(ProcessHistoryService* service, uint64_t processId, std::u16string& out);

// The seam of the record-list queries: traces the query it was asked for
// and answers 0x80000000 (nothing known).
int32_t HistoryRecordsNotOffered(const char* query);

// Process id -> uid, asked of the service on a miss or a refresh. Callers
// are serialised for the whole resolution; a refresh that finds the process
// unknown answers 0 and keeps the cached uid.
class ProcessUidCache {
 public:
  uint64_t ResolveProcessUidCached(ProcessHistoryService* service, uint64_t processId, bool refresh,
                                   bool* added = nullptr, bool* refreshed = nullptr);
  size_t Size() const;

 private:
  std::mutex m_resolution;
  mutable std::mutex m_mapLock;
  std::map<uint64_t, uint64_t> m_uids;
};

// Puts the controller utilities' process-history seam on these queries
// (the service is asked of the provider the utilities pass) and takes it off.
void InstallProcessHistoryQueries();
void RemoveProcessHistoryQueries();

}  // namespace Vexo::Controller
