/*
 * Turns process ids into uids through the controller's process-id cache and, when the cache first
 * meets a process, rebuilds and logs a process-creation operation for it from the host's process
 * history. ResolveProcessUid is the entry point, and a newly added id leads to
 * LogRebuiltProcessCreationOnce. That function walks the new ancestors through the history and
 * logs their rebuilt creations oldest first, using thread-local state to defer any process met
 * during a rebuild, so rebuilds never nest. BuildProcessCreationFromHistory assembles each
 * operation through GetParentIdentity and NewHistoryProcessOperation, then asks
 * IsRebuiltProcessKnown and, for unknown processes, AnalyzeRebuiltProcess, which settles the log
 * action. Refreshing an id also drops state kept under the uid or id it replaced.
 */
#include "controller/core/dispatch/process_identity.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "controller/core/dispatch/controller_analysis_environment.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/records/process_state_updates.h"
#include "controller/core/dispatch/restored_path_sample.h"
#include "controller/events/analysis_requests.h"
#include "controller/events/event_base.h"
#include "controller/events/event_registries.h"
#include "controller/log/operation_log.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/config/agent_version.h"
#include "controller/util/config/analysis_enabled.h"
#include "controller/util/config/classification_codes.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/text/process_locale.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {
namespace {

// Message ids for the core trace: resolution messages use the first, rebuild messages the second.
enum ProcessIdentityTrace : uint32_t {
  kIdentityTraceResolved = 45,
  kIdentityTraceRebuilt = 46,
};

// Child ids at or below this one skip the known check and analysis in
// BuildProcessCreationFromHistory unless the caller forces them.
constexpr uint64_t kIdentitySystemProcessId = 4;
// A parent id of all ones skips user-token registration in NewHistoryProcessOperation.
constexpr uint64_t kIdentityAllOnes = ~uint64_t{0};
constexpr uint32_t kIdentityItemLogging = 0x01012055;
constexpr uint32_t kIdentityItemReportRules = 0x04009079;
constexpr uint64_t kIdentityRecordFlagTracked = 0x10;
constexpr uint64_t kIdentityRecordFlagRebuiltTracked = 0x40000000;
constexpr uint64_t kIdentityRecordFlagTrackedFolder = 0x4000000;
constexpr uint32_t kIdentityLogActionBlocked = 1;
constexpr uint32_t kIdentityLogActionTrusted = 3;
constexpr uint32_t kIdentityLogActionReported = 13;
constexpr uint32_t kIdentityLogActionAudited = 37;
constexpr uint32_t kIdentityGoodwareRequestKind = 6;

// May be null; every caller here checks before use.
ProcessHistoryService* IdentityHistory() {
  return static_cast<ProcessHistoryService*>(ControllerLibrary().processHistory.service.get());
}

// A bool item of the configuration handed to the initialisation.
bool IdentityConfigBool(uint32_t item, bool unreadable) {
  bool value = unreadable;
  IConfigurable* store = ControllerLibrary().store;
  // The fallback doubles as the default. For example, with no store the logging item (fallback
  // true) reads as on, while protection (fallback false) reads as off.
  if (store == nullptr || static_cast<int32_t>(GetConfigBoolValue(store, 0, item, &value)) < 0) return unreadable;
  return value;
}

const char* IdentityYesNo(bool value) { return value ? "TRUE" : "FALSE"; }

// The format is a view made where the literal is written, so that a message
// that is off costs no measuring of its text.
void IdentityTrace(uint32_t level, uint32_t message, std::string_view format, auto&&... values) {
  CoreTrace().Message(kCoreTraceSideRequests, level, message, format, values...);
}

// A process-creation operation whose event is made here rather than read
// from a notification.
class RebuiltProcessOperation final : public COperationInfoBase {
 public:
  RebuiltProcessOperation() : COperationInfoBase(0, true, true) {}
  // The operation takes ownership of the event through the unique_ptr move.
  void TakeEvent(std::unique_ptr<CEventBase> event) { AdoptEvent(std::move(event)); }
};

// The record whose state is the operation's verdict (0 without one).
uint8_t IdentityRecordState(COperationInfoBase& operation) {
  // The own record is used only when the operation prefers it and has one; otherwise the object
  // record, which may be null and then gives state 0.
  FileRecord* record = operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr
                           ? operation.GetOwnRecord()
                           : operation.GetObjectRecord();
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

// While a rebuild runs on this thread, a process that its work meets for
// the first time (the parent its log line names, say) is not rebuilt inside
// it but kept here and rebuilt after it, so that rebuilds never nest.
thread_local bool t_identityRebuilding = false;
// Filled only while t_identityRebuilding is set; emptied after each batch and again when the scope
// ends.
thread_local std::vector<uint64_t> t_identityDeferred;

// The parent id the history gives for a process (0 when it knows none).
uint32_t IdentityHistoryParentId(uint64_t processId) {
  ProcessHistoryService* history = IdentityHistory();
  if (history == nullptr) return 0;
  const VexoPtr<HostProcessObject> process = HistoryGetProcess(history, static_cast<uint32_t>(processId));
  // The id is narrowed to 32 bits for the history lookup; a missing history or an unknown process
  // gives 0, which ends the ancestor walk.
  return process != nullptr ? process->GetParentProcessId() : 0;
}

// Rebuilds the creation of a process first met, after those of its
// ancestors that are new as well, oldest first: every process's creation
// line comes before a line that names it. Each id enters the cache once, and
// each is rebuilt at most once here, so the walk ends.
void LogRebuiltProcessCreationOnce(uint64_t processId) {
  // Reached again from inside a rebuild on this thread (through ResolveProcessUid): only record
  // the id, and the outer loop below picks it up.
  if (t_identityRebuilding) {
    t_identityDeferred.push_back(processId);
    return;
  }
  // The destructor resets the flag and the deferred list on every exit, so the next top-level call
  // starts with empty thread state.
  struct IdentityRebuildingScope {
    IdentityRebuildingScope() { t_identityRebuilding = true; }
    ~IdentityRebuildingScope() {
      t_identityRebuilding = false;
      t_identityDeferred.clear();
    }
  } scope;
  // Read once per walk; without logging, no ancestors are walked, since no line would name them.
  const bool logs = IdentityConfigBool(kItemProtectionEnabled, false) && IdentityConfigBool(kIdentityItemLogging, true);
  // Ids rebuilt in this walk, searched linearly; a pending id that is already here is skipped.
  std::vector<uint64_t> done;
  const auto isDone = [&done](uint64_t id) { return std::find(done.begin(), done.end(), id) != done.end(); };
  std::vector<uint64_t> pending{processId};
  while (!pending.empty()) {
    // The chain starts with the id to rebuild and grows parent by parent, so chain.back() is
    // always its oldest member.
    std::vector<uint64_t> chain{pending.front()};
    pending.erase(pending.begin());
    if (isDone(chain.front())) continue;
    // The new ancestors, whose uids the rebuilt lines name: resolving one
    // that the cache did not know defers it here instead of rebuilding it.
    // Without lines nothing names them.
    while (logs) {
      const uint32_t parentId = IdentityHistoryParentId(chain.back());
      // Stops at an unknown parent (0), one already rebuilt, or a cycle back into the chain.
      if (parentId == 0 || isDone(parentId) || std::find(chain.begin(), chain.end(), parentId) != chain.end()) {
        break;
      }
      const size_t deferredBefore = t_identityDeferred.size();
      // If the cache did not know the parent, this resolution adds it and re-enters
      // LogRebuiltProcessCreationOnce, which, with the flag set, only pushes the parent onto the
      // deferred list. A longer list therefore means the parent is new. That push is taken back
      // and the parent joins the chain instead; an unchanged size means it was already cached.
      ResolveProcessUid(false, nullptr, parentId);
      if (t_identityDeferred.size() == deferredBefore) break;
      t_identityDeferred.pop_back();
      chain.push_back(parentId);
    }
    // Reverse order logs the oldest first. For example, child 900 with a new parent 500, whose own
    // parent is cached: chain {900, 500}, so 500 is logged, then 900.
    for (auto id = chain.rbegin(); id != chain.rend(); ++id) {
      done.push_back(*id);
      LogRebuiltProcessCreation(*id);
    }
    // Processes the rebuilt lines met for the first time.
    pending.insert(pending.end(), t_identityDeferred.begin(), t_identityDeferred.end());
    t_identityDeferred.clear();
  }
}

}  // namespace

uint64_t ResolveProcessUid(bool refresh, COperationInfoBase* operation, uint64_t processId) {
  COrlendaController* controller = ControllerLibrary().controller.get();
  // With no controller or cache, nothing resolves; this is checked before id 0, so even id 0
  // traces a warning here.
  ProcessUidCache* cache = controller != nullptr ? controller->PidToUidCache() : nullptr;
  if (cache == nullptr) {
    IdentityTrace(Os::kTraceLevelWarning, kIdentityTraceResolved, "process {}: no process-id cache", processId);
    return 0;
  }
  if (processId == 0) return 0;
  // The uid a refresh replaces: what the old process left behind goes with
  // it.
  uint64_t previousUid = 0;
  bool added = false;
  bool refreshed = false;
  const uint64_t uid =
      cache->ResolveProcessUidCached(IdentityHistory(), processId, refresh, &added, &refreshed, &previousUid);
  if (uid == 0) IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceResolved, "process {}: no uid", processId);
  IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceResolved, "kind {} process {} uid {} added {} refreshed {}",
                operation != nullptr ? static_cast<int32_t>(operation->GetKind()) : -1, processId, uid,
                IdentityYesNo(added), IdentityYesNo(refreshed));
  if (refreshed) {
    // A refreshed id belongs to a new process: the old uid leaves the data-control set, and the
    // deep-hardening key for the id is erased.
    if (OperationGlobals* globals = TheOperationGlobals(); globals != nullptr && previousUid != 0) {
      globals->dataControlProcesses.Remove(previousUid);
    }
    if (DeepHardeningConfig* deepHardening = TheDeepHardeningConfig(); deepHardening != nullptr) {
      deepHardening->EraseProcessKey(processId);
    }
  }
  // Only an entry added by a plain lookup is rebuilt; an entry added during a refresh is not.
  if (added && !refresh) LogRebuiltProcessCreationOnce(processId);
  return uid;
}

// A missing history is traced as an error, while an unknown process or a failed build ends
// silently; the operation is logged only when both protection and logging are on.
void LogRebuiltProcessCreation(uint64_t processId) {
  ProcessHistoryService* history = IdentityHistory();
  if (history == nullptr) {
    IdentityTrace(Os::kTraceLevelError, kIdentityTraceRebuilt, "process {}: no process history to rebuild from",
                  processId);
    return;
  }
  const VexoPtr<HostProcessObject> process = HistoryGetProcess(history, static_cast<uint32_t>(processId));
  if (process == nullptr) return;
  const VexoPtr<COperationInfoBase> operation =
      BuildProcessCreationFromHistory(process.get(), nullptr, static_cast<uint32_t>(processId), false);
  if (operation == nullptr) return;
  if (IdentityConfigBool(kItemProtectionEnabled, false) && IdentityConfigBool(kIdentityItemLogging, true)) {
    LogOperation(operation.get());
  }
}

// Every field is left empty when the process or history is missing, the parent id is 0, or the
// parent is unknown or reports id 0.
RebuiltParentIdentity GetParentIdentity(HostProcessObject* process) {
  RebuiltParentIdentity identity;
  ProcessHistoryService* history = IdentityHistory();
  if (process == nullptr || history == nullptr) return identity;
  const uint32_t parentId = process->GetParentProcessId();
  if (parentId == 0) return identity;
  const VexoPtr<HostProcessObject> parent = HistoryGetProcess(history, parentId);
  if (parent == nullptr || parent->GetProcessId() == 0) return identity;
  identity.processId = parent->GetProcessId();
  identity.uid =
      IsAgentVersionAtLeast(u"03.21.00.0001", ControllerLibrary().store, kAgentVersionItem) ? parent->GetUid() : 0;
  const char16_t* image = parent->GetImagePath();
  identity.imagePath = image != nullptr ? std::u16string(image) : std::u16string();
  return identity;
}

VexoPtr<COperationInfoBase> NewHistoryProcessOperation(std::u16string_view parentImage, std::u16string_view childImage,
                                                       uint64_t parentId, uint64_t parentUid,
                                                       COperationInfoBase* source) {
  auto* rebuilt = new RebuiltProcessOperation();
  auto operation = VexoPtr<COperationInfoBase>::Adopt(rebuilt);
  // The event comes from code 0 with no notification; if none is made, the operation is dropped
  // and null returned.
  rebuilt->TakeEvent(CreateEventForCode(nullptr, 0));
  CEventBase* event = operation->GetEvent();
  if (event == nullptr) return nullptr;
  event->SetOperationType(0);
  event->SetOperationId(kOperationIdProcessCreate);
  event->SetProcessKey(parentId);
  event->SetRecordSecondKey(parentUid);
  operation->SetRebuilt();
  // A token is registered only for a real parent id; when none comes of it, the source event's
  // token is passed in instead.
  if (parentId != kIdentityAllOnes) {
    event->RegisterUserToken(parentId, nullptr);
    if (event->GetUserToken() == nullptr && source != nullptr && source->GetEvent() != nullptr) {
      event->RegisterUserToken(parentId, source->GetEvent()->GetUserToken());
    }
  }
  event->SetPath(parentImage);
  event->SetTargetPath(childImage);
  operation->ClearCanonicalPaths();

  OperationServices& services = TheOperationServices();
  // Discards a rebuilt creation whose upper-cased child image matches a user path rule for the
  // operation's user. This check runs only when the hash knowledge cache exists and the child
  // image is not empty.
  if (!operation->IsDiscarded() && services.HashKnowledgeCacheExists() && !childImage.empty() &&
      services.MatchUserPathRule(operation->GetUserName(), ProcessLocale::ToUpper(childImage))) {
    operation->SetDiscarded();
  }
  if (operation->IsDiscarded()) {
    IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceRebuilt, "rebuilt creation of {} (parent {} uid {}) discarded",
                  childImage, parentId, parentUid);
    return nullptr;
  }
  // Write-back is set even when object-record resolution fails, but a failed resolution still
  // returns null.
  operation->ResolveProcessRecord();
  const uint32_t resolved = operation->ResolveObjectRecord();
  operation->SetWriteBack(true, true, false, false, false);
  if (!OperationSucceeded(resolved)) return nullptr;
  return operation;
}

VexoPtr<COperationInfoBase> BuildProcessCreationFromHistory(HostProcessObject* process, COperationInfoBase* source,
                                                            uint32_t childId, bool force) {
  if (process == nullptr) return nullptr;
  // The parent identity may be empty, in which case the event carries parent id 0 and an empty
  // parent path.
  const RebuiltParentIdentity parent = GetParentIdentity(process);
  const char16_t* image = process->GetImagePath();
  const std::u16string childImage = image != nullptr ? std::u16string(image) : std::u16string();
  VexoPtr<COperationInfoBase> operation =
      NewHistoryProcessOperation(parent.imagePath, childImage, parent.processId, parent.uid, source);
  if (operation == nullptr) return nullptr;
  CEventBase* event = operation->GetEvent();
  event->SetRecordId(childId);
  // The event time and command line come from the history's entry for the child id, when the
  // history has one.
  if (ProcessHistoryService* history = IdentityHistory(); history != nullptr) {
    if (const VexoPtr<HostProcessObject> child = HistoryGetProcess(history, childId); child != nullptr) {
      operation->SetEventTime(child->GetStartTime());
      const char16_t* commandLine = child->GetCommandLine();
      if (commandLine != nullptr) event->SetCommandLine(commandLine);
    }
  }
  operation->SetOperationFlags(kOperationFlagRebuiltFromHistory);
  if (force || childId > kIdentitySystemProcessId) {
    // A known process, by record state or by the host's answer, skips analysis and keeps the log
    // action it had.
    if (!IsRebuiltProcessKnown(*operation, childImage, IdentityRecordState(*operation)))
      AnalyzeRebuiltProcess(*operation);
  }
  IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceRebuilt, "rebuilt creation of {} ({}) by {} ({}), action {}",
                childImage, childId, parent.imagePath, parent.processId, operation->GetLogAction());
  // Runs for every operation returned, analysed or not.
  RegisterServicingChildren(*operation);
  return operation;
}

bool IsRebuiltProcessKnown(COperationInfoBase& operation, std::u16string_view path, uint8_t state) {
  // A nonzero record state alone decides: 1 or 8 counts as known. Otherwise the host is asked, and
  // a failed request also counts as known, which spares the process analysis.
  if (state != 0) return state == 1 || state == 8;
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  const uint32_t status = operation.RequestHostAnalysis(path, 2, 4, answer, nullptr);
  if (!OperationSucceeded(status)) return true;
  FileRecord* record = operation.GetObjectRecord();
  // The host's answer is written into the object record, when there is one, before the mapped
  // state is read.
  if (record != nullptr) operation.FillRecordFromAnalysis(answer, record, status, path);
  const uint8_t answered = MapClassificationSource(answer.mwClass, answer.mwType);
  IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceRebuilt,
                "rebuilt {}: state {} kind {} status {} first word {} md5 {}", path, answered, operation.GetKind(),
                status, answer.detectionId,
                record != nullptr ? std::u16string(operation.GetObjectMd5Text()) : std::u16string(u"Info=NULL"));
  // Known when the mapped state is 1 or 8, or when it is 0 but the host gave a nonzero detection
  // id.
  return answered == 1 || answered == 8 || (answered == 0 && answer.detectionId != 0);
}

void AnalyzeRebuiltProcess(COperationInfoBase& operation) {
  COrlendaController* controller = ControllerLibrary().controller.get();
  if (controller == nullptr) return;
  OperationServices& services = TheOperationServices();
  {
    // The environment and context live only inside this block. A trusted object gets the trusted
    // action and its record state as the log state, and nothing further runs.
    ControllerAnalysisEnvironment environment(*controller);
    AnalysisContext context{environment, controller->AnalysisState()};
    if (EvaluateObjectTrust(context, operation)) {
      operation.SetLogAction(kIdentityLogActionTrusted);
      operation.SetLogState(operation.GetRecordState());
      return;
    }
  }
  CEventBase* event = operation.GetEvent();
  // For a library load, the subject is the loading process's key and image; otherwise it is the
  // target process and path.
  const bool imageSubject = operation.GetKind() == kOperationTypeLibraryLoaded;
  const uint64_t subjectKey = imageSubject ? event->GetProcessKey() : event->GetTargetProcessKey();
  const std::u16string subjectPath = imageSubject ? event->GetImagePath() : event->GetTargetPath();

  const uint64_t flags = operation.GetRecordFlags();
  FileRecord* object = operation.GetObjectRecord();
  // The flags are read once, so both checks below test the bits as they were before the tracked
  // bit is set. Tracking comes from a tracked writer (unless the rebuilt-tracked bit is set) or
  // from the tracked-folder bit with both switches on.
  if ((flags & kIdentityRecordFlagTracked) == 0 && object != nullptr) {
    uint64_t writerKey = 0;
    if ((flags & kIdentityRecordFlagRebuiltTracked) == 0 &&
        operation.IsWrittenByTrackedProcess(event->GetProcessKey(), writerKey, event->GetImagePath())) {
      services.SetFileRecordFlagBits(object, kIdentityRecordFlagTracked);
    }
    if ((flags & kIdentityRecordFlagTrackedFolder) != 0 && services.IsGlobalSwitchOn() &&
        services.IsBehaviourSwitchOn(u"1001")) {
      services.SetFileRecordFlagBits(object, kIdentityRecordFlagTracked);
    }
  }
  // Controller analysis runs only with protection on and may change the log action read next.
  if (IdentityConfigBool(kItemProtectionEnabled, false)) AnalyzeOperationOnController(*controller, nullptr, operation);

  const uint32_t action = operation.GetLogAction();
  // A blocked process is reported through an information blob when the report-rules item is off,
  // becoming reported only if the blob is built; with the item on it is audited instead. Either
  // way the process state is updated and no goodware request follows.
  if (action == kIdentityLogActionBlocked) {
    if (!IdentityConfigBool(kIdentityItemReportRules, false)) {
      // The blocked process's information goes to the host's analysis
      // service with the process's creation time.
      if (BuildOperationInfoBlob(services.AnalysisService(), operation, operation.GetEventFileTime(),
                                 subjectPath.c_str())) {
        operation.SetLogAction(kIdentityLogActionReported);
        operation.SetLogState(operation.GetRecordState());
      }
    } else {
      operation.SetLogAction(kIdentityLogActionAudited);
      operation.SetLogState(operation.GetRecordState());
      IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceRebuilt, "rebuilt {}: audited", subjectPath);
    }
    IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceRebuilt, "rebuilt {} (process {}): blocked, action {}",
                  subjectPath, subjectKey, operation.GetLogAction());
    AddOrUpdateProcessState(operation);
    return;
  }
  const uint8_t state = operation.GetRecordState();
  const bool stateAsks = state == 2 || state == 3 || state == 6 || state == 7;
  const bool actionAsks = action != 0 && action != kIdentityLogActionTrusted && action != 8;
  const SharedAnalysisServiceHolder holder = services.AnalysisService();
  // A goodware request is sent only when the state or the action asks for one and the analysis
  // service exists and is available.
  if ((!stateAsks && !actionAsks) || holder == nullptr || !holder->IsAvailable()) return;
  AnalysisRequest request;
  InitAnalysisRequest(&request);
  if (!OperationSucceeded(operation.BuildAnalysisRequest(&request, nullptr))) return;
  IdentityTrace(Os::kTraceLevelVerbose, kIdentityTraceRebuilt, "rebuilt {}: goodware request", subjectPath);
  // The agent's analysis switch settles whether the host is asked to analyse
  // the file (the request's first send flag).
  ResolveAnalysisEnabled(request.sendFlagE, true);
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  // A zero return marks the process reported; any behaviour object returned is released whatever
  // the outcome.
  if (RequestGoodwareAnalysis(holder, subjectPath.c_str(), kIdentityGoodwareRequestKind, 0, &request, &behaviour) ==
      0) {
    operation.SetLogAction(kIdentityLogActionReported);
    operation.SetLogState(operation.GetRecordState());
  }
  if (behaviour != nullptr) behaviour->Release();
}

}  // namespace Vexo::Controller
