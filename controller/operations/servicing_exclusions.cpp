/*
 * Keeps two process-key maps of servicing children and a map of last-seen registry value data. The
 * first child map is bounded and holds children of servicing workers; the second is unbounded and
 * holds image-servicing tools started by the drive-encryption tool. Process-creation events fill
 * the child maps through RegisterServicingChildren, process-end events remove entries through
 * ForgetEndedServicingChild, and each operation is tested against the maps by the exclusion
 * checks. A child's writes are counted under the exclusive lock until the threshold is reached,
 * after which every write kind it does is excluded. An atomic count lets look-ups skip the lock
 * while a map is empty.
 */
#include "controller/operations/servicing_exclusions.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "controller/events/event_base.h"
#include "controller/operations/antivirus_road_services.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/value_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

// Message ids of this file's verbose record traces.
enum ServicingExclusionTrace : uint32_t {
  kServicingTraceChild = 280,
  kServicingTraceExcluded = 281,
  kServicingTraceUpdate = 282,
  kServicingTraceEnded = 283,
};

// A walk up the process history stops after this many parents (a history
// whose parents form a loop ends there).
constexpr int kServicingAncestryMostSteps = 64;
// Record flag bit that, with both switches on, stops a worker in record state 8 from counting as
// servicing.
constexpr uint64_t kServicingRecordFlagTracked = 0x10;

// excluded becomes 1 once the counted writes reach kServicingCountedWritesExcluded and never goes
// back; counter stops at UINT16_MAX; imagePath tells a reused process key from the registered
// child.
struct ServicingChild {
  uint8_t excluded = 0;
  uint16_t counter = 0;
  std::u16string imagePath;
};

// Child process key -> entry, with the keys in insertion order so that the
// oldest can be dropped.
struct ServicingChildMap {
  std::shared_mutex lock;
  std::map<uint64_t, ServicingChild> children;
  std::list<uint64_t> order;
  // The number of children, written under the lock after each change: a
  // look-up that finds the map empty answers without taking the lock (the
  // maps are empty on most machines, and asked by every operation).
  std::atomic<size_t> count{0};
};

// Function-local statics, so each map is built on first use.
ServicingChildMap& ServicingChildren() {
  static ServicingChildMap map;
  return map;
}

ServicingChildMap& DriveEncryptionChildren() {
  static ServicingChildMap map;
  return map;
}

// Prefix test without regard to case; a text shorter than the prefix is false before any
// comparison.
bool ServicingStartsWith(std::u16string_view text, std::u16string_view start) {
  return text.size() >= start.size() && ProcessLocale::CompareNoCase(text.substr(0, start.size()), start) == 0;
}

bool ServicingEndsWith(std::u16string_view text, std::u16string_view end) {
  return text.size() >= end.size() && ProcessLocale::CompareNoCase(text.substr(text.size() - end.size()), end) == 0;
}

bool ServicingSameText(std::u16string_view a, std::u16string_view b) { return ProcessLocale::EqualsLowerCased(a, b); }

// The part after the last backslash, or the whole path when it has none, e.g. "C:\x\TiWorker.exe"
// gives "TiWorker.exe".
std::u16string_view ServicingImageName(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// A null record reads as state 0, and the callers only accept state 1.
uint8_t ServicingRecordState(FileRecord* record) {
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

// Resolves the process record only when it is not yet set.
FileRecord* ServicingProcessRecord(COperationInfoBase& operation) {
  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  return operation.GetProcessRecord();
}

// Registering a key already present resets its counter and exclusion and replaces its image path,
// but keeps its place in the insertion order.
void ServicingEnter(ServicingChildMap& map, uint64_t child, std::u16string_view imagePath, bool bounded) {
  std::unique_lock hold(map.lock);
  const auto [at, added] = map.children.try_emplace(child);
  at->second = ServicingChild{0, 0, std::u16string(imagePath)};
  if (added) map.order.push_back(child);
  // Example: the 15th child makes the size 15, over kServicingChildrenMost (14), so the 7 oldest
  // keys go and 8 remain.
  if (bounded && map.children.size() > kServicingChildrenMost) {
    for (size_t dropped = 0; dropped < kServicingChildrenDropped && !map.order.empty(); ++dropped) {
      map.children.erase(map.order.front());
      map.order.pop_front();
    }
  }
  // The release store after each change pairs with the acquire loads that skip the lock on an
  // empty map.
  map.count.store(map.children.size(), std::memory_order_release);
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kServicingTraceChild,
                           "servicing child {} registered: {}", child, imagePath);
}

// Removes the child under `child` when its image path is `imagePath`;
// whether it was there.
bool ServicingForget(ServicingChildMap& map, uint64_t child, std::u16string_view imagePath) {
  // An empty map answers false without locking; a key held under another image path is kept, since
  // it belongs to a different process.
  if (map.count.load(std::memory_order_acquire) == 0) return false;
  std::unique_lock hold(map.lock);
  const auto found = map.children.find(child);
  if (found == map.children.end() || !ServicingSameText(found->second.imagePath, imagePath)) return false;
  map.children.erase(found);
  map.order.remove(child);
  map.count.store(map.children.size(), std::memory_order_release);
  return true;
}

// Operation kinds the servicing exclusion considers at all; any other kind is never excluded by
// it.
bool ServicingWriteKind(int32_t kind) {
  static constexpr int32_t kKinds[] = {1, 2, 6, 7, 8, 9, 10, 11, 12, 36, 68, 69};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// Kinds counted toward exclusion wherever they write; other write kinds count only inside the
// servicing folders.
bool ServicingAlwaysCountedKind(int32_t kind) {
  return kind == kOperationTypeRegistryKeyExeCreated || kind == kOperationTypeRegistryKeyExeModified ||
         kind == kOperationTypeCreateKeyInAutorunKey || kind == kOperationTypeModifyValueInAutorunKey;
}

// Canonical path prefixes, matched without regard to case, where a servicing child's writes count
// toward its exclusion.
bool ServicingFolder(std::u16string_view canonical) {
  static constexpr std::u16string_view kFolders[] = {
      u"3|WINDOWS|\\CbsTemp\\",
      u"3|WINDOWS|\\SoftwareDistribution\\",
      u"3|WINDOWS|\\WinSxS\\",
      u"3|SYSTEM|\\",
      u"3|TEMP|\\",
      u"3|WINDOWS|\\Servicing\\LCU\\",
      u"3|WINDOWS|\\Logs\\CBS\\",
  };
  return std::any_of(std::begin(kFolders), std::end(kFolders),
                     [&](std::u16string_view folder) { return ServicingStartsWith(canonical, folder); });
}

// The last data text seen for each registry value written (by its
// operation type, key and value name).
struct RegistryValueMemory {
  // One mutex guards the map; entries are removed only by ClearRegistryValueMemory.
  std::mutex lock;
  std::map<uint64_t, std::u16string> lastData;
};

RegistryValueMemory& TheRegistryValueMemory() {
  static RegistryValueMemory memory;
  return memory;
}

}  // namespace

// The installer matches on its path alone. A worker needs a canonical path in the side-by-side
// folder ending in the worker name, with at least one character between the two, and a process
// record. State 1 makes it servicing. State 8 does too, unless its record has the tracked flag
// while the global switch and behaviour switch "1000" are both on. Any other state, or no record,
// does not.
bool IsServicingProcess(COperationInfoBase& operation) {
  const std::u16string canonical = operation.GetCanonicalProcessPath(false);
  if (ServicingEndsWith(canonical, u"3|WINDOWS|\\servicing\\TrustedInstaller.exe")) return true;
  static constexpr std::u16string_view kWorkerFolder = u"3|WINDOWS|\\WinSxS\\";
  static constexpr std::u16string_view kWorkerName = u"\\TiWorker.exe";
  if (canonical.size() <= kWorkerFolder.size() + kWorkerName.size() || !ServicingStartsWith(canonical, kWorkerFolder) ||
      !ServicingEndsWith(canonical, kWorkerName)) {
    return false;
  }
  FileRecord* image = ServicingProcessRecord(operation);
  if (image == nullptr) return false;
  OperationServices& services = TheOperationServices();
  const uint8_t state = services.FileRecordState(image);
  if (state == 1) return true;
  if (state != 8) return false;
  const bool trackedWhileWatched = (services.FileRecordFlags(image) & kServicingRecordFlagTracked) != 0 &&
                                   services.IsGlobalSwitchOn() && services.IsBehaviourSwitchOn(u"1000");
  return !trackedWhileWatched;
}

// Three independent tests, each needing a nonzero child key: an acting worker in record state 1
// creating any child; an object record in state 1 whose created child is itself the worker; and
// the drive-encryption tool in state 1 creating dism.exe or dismhost.exe. The first two can both
// register the same child, which resets its entry.
void RegisterServicingChildren(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return;
  const uint64_t child = event->GetTargetProcessKey();
  const std::u16string& childImage = event->GetTargetPath();
  const std::u16string& actingImage = event->GetImagePath();
  const bool actingTrusted = ServicingRecordState(ServicingProcessRecord(operation)) == 1;
  if (actingTrusted && ServicingSameText(ServicingImageName(actingImage), u"TIWORKER.EXE") &&
      ServicingStartsWith(operation.GetCanonicalProcessPath(false), u"3|WINDOWS|\\winsxs\\") && child != 0) {
    ServicingEnter(ServicingChildren(), child, childImage, true);
  }
  if (ServicingRecordState(operation.GetObjectRecord()) == 1 &&
      ServicingSameText(ServicingImageName(childImage), u"TIWORKER.EXE") &&
      ServicingStartsWith(operation.GetCanonicalPath(), u"3|WINDOWS|\\winsxs\\") && child != 0) {
    ServicingEnter(ServicingChildren(), child, childImage, true);
  }
  if (actingTrusted && ServicingSameText(ServicingImageName(actingImage), kDriveEncryptionToolName) &&
      ServicingEndsWith(actingImage, kDriveEncryptionToolPath) && child != 0 &&
      (ServicingSameText(ServicingImageName(childImage), u"dism.exe") ||
       ServicingSameText(ServicingImageName(childImage), u"dismhost.exe"))) {
    ServicingEnter(DriveEncryptionChildren(), child, childImage, false);
  }
}

// The ending process is looked up by its own key and image path in both maps; a trace line is
// written only for a map that held it.
void ForgetEndedServicingChild(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return;
  const uint64_t process = event->GetProcessKey();
  for (ServicingChildMap* map : {&ServicingChildren(), &DriveEncryptionChildren()}) {
    if (!ServicingForget(*map, process, event->GetImagePath())) continue;
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kServicingTraceEnded,
                             "servicing child {} (uid {}) ended: {}", process,
                             TheOperationServices().ResolveProcessUid(false, &operation, process),
                             event->GetImagePath());
  }
}

// The shared lock answers the common cases. No entry, or one under another image path, means not
// excluded. An already excluded child is excluded for any write kind without the folder test.
// Otherwise a counted write takes the exclusive lock and looks the entry up again, since it may
// have been forgotten while no lock was held.
bool IsServicingWriteExcluded(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  const int32_t kind = static_cast<int32_t>(operation.GetKind());
  if (event == nullptr || !ServicingWriteKind(kind)) return false;
  ServicingChildMap& map = ServicingChildren();
  const uint64_t process = event->GetProcessKey();
  if (map.count.load(std::memory_order_acquire) == 0) return false;
  {
    std::shared_lock hold(map.lock);
    const auto found = map.children.find(process);
    if (found == map.children.end() || !ServicingSameText(found->second.imagePath, event->GetImagePath())) return false;
    if (found->second.excluded != 0) return true;
  }
  if (!ServicingAlwaysCountedKind(kind) && !ServicingFolder(operation.GetCanonicalPath())) return false;
  std::unique_lock hold(map.lock);
  const auto found = map.children.find(process);
  if (found == map.children.end()) return false;
  ServicingChild& entry = found->second;
  // Example: counted writes 1 to 14 return false; the 15th sets excluded, and every later write
  // returns true from the shared-lock path.
  if (entry.counter < UINT16_MAX) ++entry.counter;
  if (entry.counter < kServicingCountedWritesExcluded) return false;
  // The trace is written once, when the child first becomes excluded.
  if (entry.excluded == 0) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kServicingTraceExcluded,
                             "servicing child {} excluded from now on: {}", process, entry.imagePath);
  }
  entry.excluded = 1;
  return true;
}

// Any kind except the four listed is excluded when its process key and image path match a
// drive-encryption child; there is no counting. A zero process key is never excluded.
bool IsDriveEncryptionChildExcluded(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  const int32_t kind = static_cast<int32_t>(operation.GetKind());
  if (event == nullptr || kind == kOperationTypeEndProcess || kind == kOperationTypeFileUploaded ||
      kind == kOperationTypeSessionLogins || kind == kOperationTypeWmiMonitor)
    return false;
  const uint64_t process = event->GetProcessKey();
  if (process == 0) return false;
  ServicingChildMap& map = DriveEncryptionChildren();
  if (map.count.load(std::memory_order_acquire) == 0) return false;
  std::shared_lock hold(map.lock);
  const auto found = map.children.find(process);
  return found != map.children.end() && ServicingSameText(found->second.imagePath, event->GetImagePath());
}

// The acting process, and for a process creation the created one, are tested for the installer
// flag first. Failing that, the walk climbs parent by parent from the acting process. It stops at
// the flag, a missing history entry, a parent of 0 or of the process itself, a parent of type 2 or
// 3, or after kServicingAncestryMostSteps steps.
bool IsUpdateProcessInvolved(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  AntivirusRoadServices& road = TheAntivirusRoadServices();
  const uint64_t acting = event->GetProcessKey();
  bool involved = road.HistoryProcessHasFlag(acting, kHistoryInstallerProcessFlag);
  if (!involved && operation.GetKind() == kOperationTypeCreateProcess) {
    involved = road.HistoryProcessHasFlag(event->GetTargetProcessKey(), kHistoryInstallerProcessFlag);
  }
  RoadHistoryProcess facts;
  uint64_t current = acting;
  for (int step = 0; !involved && step < kServicingAncestryMostSteps && road.HistoryProcess(current, facts); ++step) {
    const uint64_t parent = facts.parentId;
    if (parent == 0 || parent == current) break;
    if (road.HistoryProcessHasFlag(parent, kHistoryInstallerProcessFlag)) {
      involved = true;
      break;
    }
    const uint32_t type = road.HistoryProcessType(parent);
    // A parent of type 2 or 3 ends the walk, though its own flag was already tested above.
    if (type == 2 || type == 3) break;
    current = parent;
  }
  if (involved) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kServicingTraceUpdate,
                             "an installer or update process is involved: process {}", acting);
  }
  return involved;
}

// Each map's exclusive lock is taken in turn, so a concurrent look-up sees a map either full or
// empty.
void ClearServicingMaps() {
  for (ServicingChildMap* map : {&ServicingChildren(), &DriveEncryptionChildren()}) {
    std::unique_lock hold(map->lock);
    map->children.clear();
    map->order.clear();
    map->count.store(0, std::memory_order_release);
  }
}

// The key hashes the kind's decimal digits, the target path and the value name, so the same value
// written by different kinds is kept apart. The first write of a key, and any write whose data
// text differs without regard to case, stores the text and returns false. Example: writing "1" and
// then "1" again returns false, then true.
bool IsRepeatedRegistryValue(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint64_t key = HashPathKey(Utf8ToUtf16(std::to_string(operation.GetKind())) + event->GetTargetPath() +
                                   event->GetRegistryValueName());
  const std::u16string data = FormatRegistryValueText(event->GetRegistryValueType(), event->GetRegistryValueData(),
                                                      event->GetRegistryValueSize(), 0);
  RegistryValueMemory& memory = TheRegistryValueMemory();
  std::lock_guard hold(memory.lock);
  const auto kept = memory.lastData.find(key);
  if (kept != memory.lastData.end() && ProcessLocale::CompareNoCase(kept->second, data) == 0) return true;
  memory.lastData[key] = data;
  return false;
}

void ClearRegistryValueMemory() {
  RegistryValueMemory& memory = TheRegistryValueMemory();
  std::lock_guard hold(memory.lock);
  memory.lastData.clear();
}

// Reads the size under the shared lock rather than from the atomic count.
size_t ServicingChildCount() {
  ServicingChildMap& map = ServicingChildren();
  std::shared_lock hold(map.lock);
  return map.children.size();
}

}  // namespace Vexo::Controller
