// The controller's thin layer over the host's process-history service: the
// process object of a process id, its uid, its related (parent) process, its
// user as DOMAIN\user, what processes did with a path or a content hash
// (copied into the controller's own containers), and a cache from process id
// to uid. Without a service every query answers as if nothing were known
// (null objects, 0x80000000, all ones, uid 0).
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/spin_then_wait_mutex.h"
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

// The history's object of a path, or null.
VexoPtr<HostHistoryObject> HistoryGetObject(ProcessHistoryService* service, const char16_t* path);

// The id of the newest process that used the path (entries compared
// ignoring case; equal times: the higher id) into `out` as {id, 0}: 0, or
// 0x80000000 when none did.
int32_t HistoryCollectByPath(ProcessHistoryService* service, const char16_t* path, uint64_t& out);

// One use of a file, copied from the service's record.
struct HistoryRecordItem {
  bool positive = false;  // the first use
  std::u16string textA;   // the file's path
  uint64_t fileTime = 0;  // the use's time as a file time
  VexoPtr<HostProcessObject> process;
  bool detailFlag = false;
  std::array<uint8_t, 16> hash{};  // zero unless the detail value is set
  uint32_t detailValue = 0;
  std::u16string textC;  // with the detail flag only
  std::u16string textD;
  std::u16string textB;  // the process's image
};

// A process that used a file and when.
struct HistoryProcessRef {
  VexoPtr<HostProcessObject> process;
  uint64_t fileTime = 0;
};

// A process item of the history: the process id, its user and domain, and
// its image and command line.
struct ProcessHistoryItem {
  uint32_t id = 0;
  std::u16string user;
  std::u16string domain;
  std::u16string third;
  std::u16string fourth;
};

// The uses of files with this MD5, appended to `out`: 0 with the first one,
// else 0x80000000.
int32_t HistoryCollectRelated(ProcessHistoryService* service, const uint8_t md5[16],
                              std::vector<HistoryRecordItem>& out);
// The processes (known to the service) that used files with this MD5.
int32_t HistoryCollectById(ProcessHistoryService* service, const uint8_t md5[16], std::vector<HistoryProcessRef>& out);
// The paths of the object's uses, all of them (window 0) or those of the last
// `windowSeconds`: 0 (also when there is none); 0x80000000 without object.
int32_t HistoryCollectSince(ProcessHistoryService* service, HostHistoryObject* object, std::vector<std::u16string>& out,
                            uint64_t windowSeconds);
// The paths of the files the process used in the last `windowSeconds`, in
// the history's order: 0 (also when there is none).
int32_t HistoryCollectProcessSince(ProcessHistoryService* service, uint32_t processId, std::vector<std::u16string>& out,
                                   uint64_t windowSeconds);
// The paths of at most the first 10 uses of `path` in the last 60 s.
int32_t HistoryCollectLastMinute(ProcessHistoryService* service, const char16_t* path, std::list<std::u16string>& out);
// The process items of a process (with a path: only when it used the path).
int32_t HistoryCollectLimited(ProcessHistoryService* service, uint64_t processId, const char16_t* path,
                              std::vector<ProcessHistoryItem>& out);

// Process id -> uid, asked of the service on a miss or a refresh. The
// resolutions of one id are serialised for the whole resolution (the service
// asked under the hold), so that the entry always holds the answer of the
// last one and `previous` is the answer of the one before; resolutions of
// other ids do not wait for it (one hold per stripe of ids), since the host's
// threads resolve the processes of their own notifications at once. A
// refresh that finds the process unknown answers 0 and keeps the cached uid.
// Each stripe keeps the entries of its ids: a resolution reads them under
// its stripe's hold alone, and changes them also under the stripe's map
// lock, which the readers without a resolution take.
class ProcessUidCache {
 public:
  // `previous` (may be null): the uid cached before the resolution (0 when
  // none), read under the same hold.
  uint64_t ResolveProcessUidCached(ProcessHistoryService* service, uint64_t processId, bool refresh,
                                   bool* added = nullptr, bool* refreshed = nullptr, uint64_t* previous = nullptr);
  // The cached uid of an id, without asking the service; false when absent.
  bool FindCached(uint64_t processId, uint64_t& uid) const;
  size_t Size() const;

 private:
  static constexpr size_t kStripes = 1024;
  // Cache lines of their own, so that different stripes share none.
  struct alignas(64) Stripe {
    // Taken for every operation's ids from many threads at once: spin
    // briefly before they sleep.
    SpinThenWaitMutex resolution;  // held for a whole resolution of one of its ids
    mutable SpinThenWaitMutex mapLock;
    // Looked up by id for every operation, never walked in order.
    std::unordered_map<uint64_t, uint64_t> uids;
  };
  static size_t StripeIndex(uint64_t processId);

  std::array<Stripe, kStripes> m_stripes;
};

class ProcessHistoryHooks;

// The controller utilities' process-history seam on these queries (the
// service is asked of the provider the utilities pass), installed with the
// controller's services (services/controller_services.h).
ProcessHistoryHooks& TheProcessHistoryHooksAdapter();

}  // namespace Vexo::Controller
