/*
 * Wraps the host's process-history service: each query checks its inputs, asks the service, and
 * copies the answer into the controller's own strings and containers. The collect functions append
 * to `out` and answer 0 or kHistoryNothingKnown. They differ in which of a missing object, path or
 * service counts as failure. ProcessUidCache calls QueryProcessUidByPid on a miss or a refresh,
 * and the hooks adapter reaches the same lookups from a service provider.
 */
#include "controller/core/records/process_history_queries.h"

#include <algorithm>
#include <iterator>

#include "controller/core/shared/core_trace.h"
#include "controller/util/system/process_history_hooks.h"
#include "controller/util/text/text_compare.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// Null text from the service becomes an empty string.
std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

void TraceHistory(const char* what, uint64_t processId) {
  CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kCoreTraceProcessHistory, "{} {}", what,
                      processId);
}

// Process ids of the service are 32-bit: a wider one is no process.
bool FitsProcessId(uint64_t processId) { return processId <= 0xFFFFFFFFull; }

}  // namespace

VexoPtr<HostProcessObject> HistoryGetProcess(ProcessHistoryService* service, uint32_t processId) {
  if (service == nullptr) return nullptr;
  return VexoPtr<HostProcessObject>::Adopt(service->FindProcess(processId));
}

uint64_t QueryProcessUidByPid(ProcessHistoryService* service, uint64_t processId) {
  // An id wider than 32 bits is answered as unknown without asking the service, rather than cut to
  // another process's id.
  const VexoPtr<HostProcessObject> process =
      FitsProcessId(processId) ? HistoryGetProcess(service, static_cast<uint32_t>(processId)) : nullptr;
  if (process == nullptr) {
    TraceHistory("process history: no process object of", processId);
    return 0;
  }
  return process->GetUid();
}

uint64_t HistoryGetProcessValue(ProcessHistoryService* service, uint64_t processId) {
  if (!FitsProcessId(processId)) return kHistoryUnknownProcess;
  const VexoPtr<HostProcessObject> process = HistoryGetProcess(service, static_cast<uint32_t>(processId));
  if (process == nullptr) return kHistoryUnknownProcess;
  // The parent id is itself looked up as a process. A parent the service no longer knows therefore
  // answers all ones, even though its id is known.
  const VexoPtr<HostProcessObject> related = HistoryGetProcess(service, process->GetParentProcessId());
  if (related == nullptr) return kHistoryUnknownProcess;
  return related->GetProcessId();
}

int32_t HistoryCollectProcessItems(ProcessHistoryService* service, uint64_t processId, std::u16string& out) {
  int32_t status = kHistoryNothingKnown;
  if (service != nullptr) {
    const auto items = VexoPtr<HostProcessItemList>::Adopt(service->ItemsOfProcess(processId, nullptr));
    const HostProcessItem* first = items != nullptr ? items->GetItem(0) : nullptr;
    if (first != nullptr) {
      out = Text(first->domain) + u"\\" + Text(first->user);
      status = 0;
    }
  }
  TraceHistory(status == 0 ? "process history: user known of" : "process history: no user of", processId);
  return status;
}

VexoPtr<HostHistoryObject> HistoryGetObject(ProcessHistoryService* service, const char16_t* path) {
  if (service == nullptr || path == nullptr) return nullptr;
  return VexoPtr<HostHistoryObject>::Adopt(service->ObjectOfPath(path));
}

int32_t HistoryCollectByPath(ProcessHistoryService* service, const char16_t* path, uint64_t& out) {
  // An empty path fails before the service is asked.
  if (path == nullptr || *path == u'\0') return kHistoryNothingKnown;
  const VexoPtr<HostHistoryObject> object = HistoryGetObject(service, path);
  if (object == nullptr) return kHistoryNothingKnown;
  bool hit = false;
  uint32_t bestId = 0;
  uint64_t bestTime = 0;
  const uint32_t count = object->GetEntryCount();
  for (uint32_t index = 0; index < count; ++index) {
    const HostHistoryEntry* entry = object->GetEntry(index);
    // Entries with id 0 and entries for other paths are skipped.
    if (entry == nullptr || entry->id == 0 || !EqualsNoCaseW(Text(entry->text), path)) continue;
    // Newest first; equal times: the higher id.
    if (!hit || entry->time > bestTime || (entry->time == bestTime && entry->id > bestId)) {
      // Example: (id 8, time 100), (id 12, time 100) and (id 4, time 90) give 12.
      bestId = entry->id;
      bestTime = entry->time;
      hit = true;
    }
  }
  if (!hit) return kHistoryNothingKnown;
  out = bestId;
  return 0;
}

namespace {

uint64_t FileTimeOf(int64_t seconds) {
  // This inverts the Unix conversion: seconds 0 become kSecondsFrom1601To1970 times
  // kFileTimeUnitsPerSecond.
  return static_cast<uint64_t>(seconds + static_cast<int64_t>(Os::kSecondsFrom1601To1970)) *
         Os::kFileTimeUnitsPerSecond;
}

// The service's results are taken with Adopt, but a record's process pointer goes through the
// plain constructor.
VexoPtr<HostProcessObject> Counted(HostProcessObject* process) { return VexoPtr<HostProcessObject>(process); }

// The records of a list, each once. The walk ends at the list's first
// missing record (null past the end), so a count larger than the list
// neither spins nor sizes anything.
template <typename Visit>
void ForEachRecord(HostHistoryRecordList* list, Visit visit) {
  if (list == nullptr) return;
  const uint32_t count = list->GetCount();
  for (uint32_t index = 0; index < count; ++index) {
    const HostHistoryRecord* record = list->GetRecord(index);
    if (record == nullptr) break;
    visit(*record);
  }
}

HostHistoryQueryOptions Since(bool sinceFlag, int64_t since) {
  HostHistoryQueryOptions options;
  options.sinceFlag = sinceFlag ? 1 : 0;
  options.since = since;
  return options;
}

}  // namespace

int32_t HistoryCollectRelated(ProcessHistoryService* service, const uint8_t md5[16],
                              std::vector<HistoryRecordItem>& out) {
  if (service == nullptr || md5 == nullptr) return kHistoryNothingKnown;
  const HostHistoryQueryOptions options = Since(false, 0);
  const auto list = VexoPtr<HostHistoryRecordList>::Adopt(service->RecordsOfHash(md5, &options));
  if (list == nullptr) return kHistoryNothingKnown;
  int32_t status = kHistoryNothingKnown;
  ForEachRecord(list.get(), [&](const HostHistoryRecord& record) {
    HistoryRecordItem item;
    // positive follows the sign of the first flag word: any value from 0 up counts.
    item.positive = record.firstFlagWord >= 0;
    item.textA = Text(record.textA);
    item.fileTime = FileTimeOf(record.time);
    item.process = Counted(record.process);
    item.detailFlag = record.detailFlag != 0;
    // The hash is copied only with a nonzero detail value; otherwise it stays all zero. The C and
    // D texts are copied only with the detail flag.
    if (record.detailValue != 0) {
      std::copy(std::begin(record.hash), std::end(record.hash), item.hash.begin());
      item.detailValue = record.detailValue;
    }
    if (item.detailFlag) {
      item.textC = Text(record.textC);
      item.textD = Text(record.textD);
    }
    item.textB = Text(record.textB);
    out.push_back(std::move(item));
    // The status turns 0 with the first record, and the walk goes on over the rest.
    status = 0;
  });
  return status;
}

int32_t HistoryCollectById(ProcessHistoryService* service, const uint8_t md5[16], std::vector<HistoryProcessRef>& out) {
  if (service == nullptr || md5 == nullptr) return kHistoryNothingKnown;
  const HostHistoryQueryOptions options = Since(false, 0);
  const auto list = VexoPtr<HostHistoryRecordList>::Adopt(service->RecordsOfHash(md5, &options));
  int32_t status = kHistoryNothingKnown;
  ForEachRecord(list.get(), [&](const HostHistoryRecord& record) {
    // The process is looked up again by the record's process id. Records whose process the service
    // no longer finds are skipped, as are records without a process.
    if (record.process == nullptr) return;
    VexoPtr<HostProcessObject> process = HistoryGetProcess(service, record.process->GetProcessId());
    if (process == nullptr) return;
    out.push_back({std::move(process), FileTimeOf(record.time)});
    status = 0;
  });
  return status;
}

int32_t HistoryCollectSince(ProcessHistoryService* service, HostHistoryObject* object, std::vector<std::u16string>& out,
                            uint64_t windowSeconds) {
  // A missing object fails, but a missing service or list answers 0 with nothing appended.
  if (object == nullptr) return kHistoryNothingKnown;
  if (service == nullptr) return 0;
  const HostHistoryQueryOptions options =
      Since(windowSeconds != 0, Os::SystemUnixTime() - static_cast<int64_t>(windowSeconds));
  const auto list = VexoPtr<HostHistoryRecordList>::Adopt(service->RecordsOfObject(object, &options));
  if (list == nullptr) return 0;
  ForEachRecord(list.get(), [&](const HostHistoryRecord& record) { out.push_back(Text(record.textA)); });
  return 0;
}

int32_t HistoryCollectProcessSince(ProcessHistoryService* service, uint32_t processId, std::vector<std::u16string>& out,
                                   uint64_t windowSeconds) {
  // There is no object to check here, so every early exit answers 0.
  if (service == nullptr) return 0;
  const HostHistoryQueryOptions options =
      Since(windowSeconds != 0, Os::SystemUnixTime() - static_cast<int64_t>(windowSeconds));
  const auto list = VexoPtr<HostHistoryRecordList>::Adopt(service->RecordsOfProcess(processId, &options));
  if (list == nullptr) return 0;
  ForEachRecord(list.get(), [&](const HostHistoryRecord& record) { out.push_back(Text(record.textA)); });
  return 0;
}

int32_t HistoryCollectLastMinute(ProcessHistoryService* service, const char16_t* path, std::list<std::u16string>& out) {
  constexpr uint32_t kMostTexts = 10;
  if (path == nullptr) return kHistoryNothingKnown;
  if (service == nullptr) return 0;
  const HostHistoryQueryOptions options = Since(true, Os::SystemUnixTime() - 60);
  const auto list = VexoPtr<HostHistoryRecordList>::Adopt(service->RecordsOfPath(path, &options));
  uint32_t taken = 0;
  ForEachRecord(list.get(), [&](const HostHistoryRecord& record) {
    // Every record is walked, but only the first 10 are appended. A null list appends nothing and
    // still answers 0.
    if (taken++ < kMostTexts) out.push_back(Text(record.textA));
  });
  return 0;
}

int32_t HistoryCollectLimited(ProcessHistoryService* service, uint64_t processId, const char16_t* path,
                              std::vector<ProcessHistoryItem>& out) {
  if (service == nullptr) return kHistoryNothingKnown;
  // Items are appended in the service's order, and the status turns 0 with the first one.
  const auto items = VexoPtr<HostProcessItemList>::Adopt(service->ItemsOfProcess(processId, path));
  if (items == nullptr) return kHistoryNothingKnown;
  int32_t status = kHistoryNothingKnown;
  const uint32_t count = items->GetCount();
  for (uint32_t index = 0; index < count; ++index) {
    const HostProcessItem* item = items->GetItem(index);
    if (item == nullptr) break;  // past the list's end
    out.push_back({item->id, Text(item->user), Text(item->domain), Text(item->third), Text(item->fourth)});
    status = 0;
  }
  return status;
}

uint64_t ProcessUidCache::ResolveProcessUidCached(ProcessHistoryService* service, uint64_t processId, bool refresh,
                                                  bool* added, bool* refreshed, uint64_t* previous) {
  // The outputs are reset first, so every return leaves them defined. Id 0 answers 0 without
  // touching any stripe.
  if (added != nullptr) *added = false;
  if (refreshed != nullptr) *refreshed = false;
  if (previous != nullptr) *previous = 0;
  if (processId == 0) return 0;
  Stripe& stripe = m_stripes[StripeIndex(processId)];
  // The service is asked while this hold is kept. A second resolution in the same stripe waits for
  // it and then sees this one's entry.
  std::lock_guard resolution(stripe.resolution);
  // The stripe's entries change only under the hold taken above.
  bool found = false;
  uint64_t uid = 0;
  if (const auto cached = stripe.uids.find(processId); cached != stripe.uids.end()) {
    found = true;
    uid = cached->second;
  }
  if (previous != nullptr) *previous = uid;
  // A hit without refresh answers from the cache and never asks the service.
  if (found && !refresh) return uid;
  const bool wasRefreshed = refresh && found;
  bool wasAdded = false;
  const uint64_t cachedUid = uid;
  uid = QueryProcessUidByPid(service, processId);
  // Example, with cache {8: 100} and a refresh of id 8. If the service answers 100, the map stays
  // and added and refreshed are true. If it answers 200, the entry becomes 200 and previous is
  // 100. If it answers 0, 0 is returned, the entry keeps 100 and added is false.
  if (uid != 0 && found && uid == cachedUid) {
    wasAdded = true;  // a refresh that finds the same process: the map stays as it is
  } else if (uid != 0) {
    try {
      // Writes also take the map lock, because FindCached and Size take only that lock. If the
      // allocation fails it is swallowed, and the uid is still returned and counted as added.
      std::lock_guard hold(stripe.mapLock);
      stripe.uids[processId] = uid;
    } catch (const std::bad_alloc&) {
      // Not cached; the answer stands.
    }
    wasAdded = true;
  } else {
    TraceHistory("process uid cache: no uid of", processId);
  }
  if (added != nullptr) *added = wasAdded;
  if (refreshed != nullptr) *refreshed = wasRefreshed;
  return uid;
}

size_t ProcessUidCache::StripeIndex(uint64_t processId) {
  // Windows process ids are multiples of 4: the multiplication spreads them
  // over the stripes before the top bits choose one.
  constexpr unsigned kStripeBits = 10;
  static_assert(kStripes == size_t{1} << kStripeBits);
  // Example: id 4 lands in stripe 483 and id 8 in stripe 966, so neighbouring ids fall far apart.
  return static_cast<size_t>((processId * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits));
}

bool ProcessUidCache::FindCached(uint64_t processId, uint64_t& uid) const {
  const Stripe& stripe = m_stripes[StripeIndex(processId)];
  // Only the map lock is taken here. The answer may therefore be the entry from before or after a
  // resolution running at the same time.
  std::lock_guard hold(stripe.mapLock);
  const auto cached = stripe.uids.find(processId);
  if (cached == stripe.uids.end()) return false;
  uid = cached->second;
  return true;
}

size_t ProcessUidCache::Size() const {
  // Each stripe is counted under its own lock in turn. While resolutions run, the sum is not one
  // snapshot of the whole cache.
  size_t size = 0;
  for (const Stripe& stripe : m_stripes) {
    std::lock_guard hold(stripe.mapLock);
    size += stripe.uids.size();
  }
  return size;
}

namespace {

// The utilities' seam: the service of the provider they pass.
class ProcessHistoryHooksAdapter final : public ProcessHistoryHooks {
 public:
  // When the process is not found, `facts` is left exactly as given, available included.
  bool FindProcess(IVexoInterface* serviceProvider, uint32_t processId, HistoryProcessFacts& facts) override {
    const VexoPtr<HostProcessObject> process = Find(serviceProvider, processId);
    if (process == nullptr) return false;
    facts.available = true;
    facts.userName = Text(process->GetUserName());
    facts.imagePath = Text(process->GetImagePath());
    facts.startTime = process->GetStartTime();
    return true;
  }

  // The user alone: no copy of the image path for a caller that needs none.
  bool FindProcessUser(IVexoInterface* serviceProvider, uint32_t processId, std::u16string& userName) override {
    const VexoPtr<HostProcessObject> process = Find(serviceProvider, processId);
    if (process == nullptr) return false;
    userName = Text(process->GetUserName());
    return true;
  }

  bool QueryProcessProperty(IVexoInterface* serviceProvider, uint32_t processId, uint32_t code) override {
    const VexoPtr<HostProcessObject> process = Find(serviceProvider, processId);
    // An unknown process answers false, just as a property the process lacks does.
    return process != nullptr && process->QueryProperty(code);
  }

 private:
  static VexoPtr<HostProcessObject> Find(IVexoInterface* serviceProvider, uint32_t processId) {
    // Without a provider the service stays null, and HistoryGetProcess then answers null.
    VexoPtr<ProcessHistoryService> service;
    if (serviceProvider != nullptr) service.QueryFrom(serviceProvider);
    return HistoryGetProcess(service.get(), processId);
  }
};

}  // namespace

ProcessHistoryHooks& TheProcessHistoryHooksAdapter() {
  // One adapter, made on the first call, serves every caller.
  static ProcessHistoryHooksAdapter hooks;
  return hooks;
}

}  // namespace Vexo::Controller
