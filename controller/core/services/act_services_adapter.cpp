/*
 * Answers the acts' service calls from the controller library's shared state. Each method fetches
 * the object it needs from ControllerLibrary() or a global accessor. When that object is absent,
 * the method returns a neutral value: null, false or 0. One adapter, built on the first call of
 * TheActServicesAdapter, serves every caller and keeps no state of its own between calls.
 */
#include "controller/core/services/act_services_adapter.h"

#include <new>

#include "controller/core/queues/antivirus_lists.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/monitors/network_attack_tracker.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/records/record_tables.h"
#include "controller/core/monitors/registry_watcher.h"
#include "controller/log/log_object.h"
#include "controller/log/network_activity_tracker.h"
#include "controller/log/remote_action_lines.h"
#include "controller/operations/act_services.h"
#include "controller/util/common/session_id_table.h"
#include "controller/util/paths/path_drive_type.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {
namespace {

class ActServicesAdapter final : public ActServices {
 public:
  NetworkAttackTrackerPort* NetworkAttackTracker() override {
    // The controller holds the tracker until after the acts have stopped.
    return TheNetworkAttackTracker().get();
  }
  NetworkActivityPort* NetworkActivity() override {
    // The tracker's port is handed out by address; with no tracker the answer is null.
    NetworkActivityTracker* tracker = TheNetworkActivityTracker();
    return tracker != nullptr ? &tracker->Port() : nullptr;
  }
  bool QueueRegistryRecheck(bool installed, std::u16string_view keyPath) override {
    // Watcher slot 0 takes installed re-checks and slot 1 the others, and the same flag picks the
    // recheck kind passed on, so a missing watcher in either slot answers false.
    RegistryWatcher* watcher = ControllerLibrary().registryWatchers[installed ? 0 : 1].get();
    if (watcher == nullptr) return false;
    return watcher->QueueRegistryRecheck(keyPath, installed ? RegistryRecheck::RecheckRegistryValues
                                                            : RegistryRecheck::RecheckUninstallEntry);
  }
  bool AddSessionEntry(uint32_t key, uint64_t validFrom) override {
    SessionIdTable* table = ControllerLibrary().sessionIdTable.get();
    // A zero result from AddEntry counts as failure, as does a missing table.
    return table != nullptr && table->AddEntry(key, validFrom) != 0;
  }
  bool FindHistoryProcess(uint64_t processId, HistoryProcessOfAct& facts) override {
    ControllerLibraryState& library = ControllerLibrary();
    // The history lookup takes a 32-bit id, so zero or anything above UINT32_MAX is refused, as is
    // a missing or unavailable history; facts is left untouched on every false return.
    if (library.processHistory.service == nullptr || library.processHistory.unavailable.load() || processId == 0 ||
        processId > UINT32_MAX) {
      return false;
    }
    auto* history = static_cast<ProcessHistoryService*>(library.processHistory.service.get());
    const VexoPtr<HostProcessObject> process = HistoryGetProcess(history, static_cast<uint32_t>(processId));
    if (process == nullptr) return false;
    // The key is the caller's id as given, and a null image path becomes an empty string, so
    // imagePath is always set on success.
    facts.processKey = processId;
    const char16_t* image = process->GetImagePath();
    facts.imagePath = image != nullptr ? image : u"";
    return true;
  }
  uint8_t DetectionAction(uint32_t detectionId) override {
    const CBehaviorBase* behaviour = ControllerLibrary().behaviourObject.get();
    // With no behaviour object held the action is 0.
    return behaviour != nullptr ? behaviour->GetDetectionAction(detectionId) : 0;
  }
  uint32_t DriveType(std::u16string_view path, Os::HANDLE token) override {
    // The view is copied because the drive-type helpers take a NUL-terminated path; a null token
    // picks the plain path lookup, any other token the directory lookup run with it.
    const std::u16string text(path);
    return token == nullptr ? GetPathDriveType(text.c_str()) : GetDirectoryDriveType(text.c_str(), token);
  }
  // The set holds (hash, path key) pairs and a pair is entered once: the
  // files-outside fill asks to enter every time.
  bool IsHashPending(uint64_t /*pathKey*/) override { return false; }
  void TrackPendingHash(uint64_t pathKey, const std::array<uint8_t, 16>& id) override {
    // The free function takes the 16-byte id first and the path key second, the reverse of this
    // method's order.
    Controller::TrackPendingHash(id.data(), pathKey);
  }
  // The nothrow form returns null when allocation fails instead of throwing.
  FileRecord* MakeOwnFileRecord() override { return new (std::nothrow) FileRecord({}, 0); }
  void WriteRemoteActionLines(COperationInfoBase& operation) override {
    // Nothing is written when no log object exists.
    if (COrlendaLog* log = TheLogObject(); log != nullptr) Vexo::Controller::WriteRemoteActionLines(*log, operation);
  }
};

}  // namespace

ActServices& TheActServicesAdapter() {
  // Built once on the first call and kept until the program ends, so every install gets the same
  // instance.
  static ActServicesAdapter services;
  return services;
}

}  // namespace Vexo::Controller
