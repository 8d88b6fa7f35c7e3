/*
 * Connects the analysis code to the controller. ControllerAnalysisEnvironment answers
 * configuration reads, behaviour-object switches and actions, hash-cache lookups, alert creation
 * and sending, and the policy checks the analysis asks for. OperationPolicyAdapter exposes one
 * operation, with its event, records and the controller's services, to the deep-hardening and
 * block-unknown evaluators, answering neutrally when a service is absent. It holds references to
 * the operation and services, so it is built per evaluation and must not outlive the operation.
 * AnalyzeOperationOnController first resolves the records of judged kinds, then builds the
 * environment and context on the stack and runs AnalyzeOperation with them.
 */
#include "controller/core/dispatch/controller_analysis_environment.h"

#include <algorithm>

#include "controller/core/analysis/autorun_detection.h"
#include "controller/core/analysis/command_endpoints.h"
#include "controller/core/shared/agent_path_checks.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/records/hash_state_records.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/analysis/logon_session_probe.h"
#include "controller/core/shared/library_state.h"
#include "controller/util/channels/locked_id_text_map.h"
#include "controller/core/analysis/operation_version_rules.h"
#include "controller/core/analysis/operation_policy_adapter.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/analysis/trusted_operation.h"
#include "controller/events/event_base.h"
#include "controller/log/log_accessors.h"
#include "controller/operations/command_line_target.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/other_product_exclusions.h"
#include "controller/rules/block_unknown_decision.h"
#include "controller/rules/deep_hardening_evaluation.h"
#include "controller/rules/monitoring_rules.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/system/command_line_analysis.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"
#include "managers/derived_config.h"

namespace Vexo::Controller {
namespace {

// Exact, case-insensitive match under the process locale. An empty list gives false.
bool InList(const std::vector<std::u16string>& list, const std::u16string& path) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::u16string& entry) { return ProcessLocale::CompareNoCase(entry, path) == 0; });
}

constexpr uint32_t kTraceAnalysisPolicies = 61;
// The process id the history gives for an unknown parent; it ends the lineage walk.
constexpr uint64_t kPolicyLineageUnknownProcess = 0xFFFFFFFFFFFFFFFFull;
// Cap on the lineage length, so a long or corrupt chain cannot make the walk unbounded.
constexpr size_t kPolicyLineageDepth = 64;

void TracePolicy(const char* text, uint32_t kind, uint32_t value) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelVerbose, kTraceAnalysisPolicies,
                      "analysis policies: {} (kind {}, value {})", text, kind, Os::Hex(value));
}

// The operation record as the deep-hardening and block-unknown policies read
// it, with the controller's services behind it (record tables, hash-state
// records, process history, hash knowledge cache, canonizer). Without a
// service the answer is the neutral one (none, empty, false, 0).
class OperationPolicyAdapter final : public DeepHardeningOperation {
 public:
  // The event pointer is captured once. A null event makes every event read below give an empty
  // string, 0 or a null handle.
  explicit OperationPolicyAdapter(COperationInfoBase& operation)
      : m_operation(operation), m_event(operation.GetEvent()), m_services(TheOperationServices()) {}

  // The event.
  int32_t Kind() override { return static_cast<int32_t>(m_operation.GetKind()); }
  std::u16string EventCanonicalImagePath() override { return m_event ? m_event->GetCanonicalImagePath() : u""; }
  std::u16string EventCanonicalTargetPath() override { return m_event ? m_event->GetCanonicalTargetPath() : u""; }
  std::u16string EventTargetPath() override { return m_event ? m_event->GetTargetPath() : u""; }
  std::u16string EventCommandLine() override { return m_event ? m_event->GetCommandLine() : u""; }
  uint64_t EventProcessKey() override { return m_event ? m_event->GetProcessKey() : 0; }
  uint64_t EventTargetProcessKey() override { return m_event ? m_event->GetTargetProcessKey() : 0; }
  Os::HANDLE EventUserToken() override { return m_event ? m_event->GetUserToken() : nullptr; }
  Os::HANDLE EventTargetUserToken() override { return m_event ? m_event->GetTargetUserToken() : nullptr; }

  // The operation.
  std::u16string UserName() override { return m_operation.GetUserName(); }
  std::u16string TargetUserName() override { return m_operation.GetTargetUserName(); }
  std::u16string CanonicalPath() override { return m_operation.GetCanonicalPath(); }
  std::u16string CanonicalProcessPath() override { return m_operation.GetCanonicalProcessPath(false); }
  std::u16string CanonicalTargetPath() override { return m_operation.GetCanonicalTargetPath(); }
  std::u16string SecondPath() override { return m_operation.GetSecondPath(); }
  // The canonical text of the second path for the target process (its user
  // and key), as the rules compare it with canonical patterns.
  std::u16string CanonicalSecondPath() override {
    const std::u16string& second = m_operation.GetSecondPath();
    if (second.empty()) return {};
    // When the second path is the event's secondary path, the event's canonical form of it is
    // used; any other second path falls back to the canonical target path.
    if (m_event != nullptr && second == m_event->GetSecondaryPath()) return m_event->GetCanonicalSecondaryPath();
    return m_operation.GetCanonicalTargetPath();
  }
  uint64_t RecordFlags() override { return m_operation.GetRecordFlags(); }
  std::optional<PolicyFileRecord> ObjectRecord() override { return Record(m_operation.GetObjectRecord()); }
  // A non-file kind outside the script-host case gives no record. The own record wins when it
  // stands for the object. Otherwise only file kinds fall back to the object record, so a
  // script-host case on a non-file kind without a qualifying own record gives none.
  std::optional<PolicyFileRecord> FileKindRecord(bool scriptHostCase) override {
    const bool fileKind = COperationInfoBase::IsFileObjectKind(Kind());
    if (!fileKind && !scriptHostCase) return std::nullopt;
    if (m_operation.GetOwnRecord() != nullptr && OwnRecordStandsForObject(m_operation)) {
      return Record(m_operation.GetOwnRecord());
    }
    return fileKind ? Record(m_operation.GetObjectRecord()) : std::nullopt;
  }
  std::optional<PolicyFileRecord> ProcessImageRecord() override { return Record(m_operation.GetProcessRecord()); }
  bool IsNtvdmBootFileAccess() override { return m_operation.IsNtvdmBootFileAccess(); }
  void StoreClassification(uint8_t classification) override { m_operation.SetClassification(classification); }
  void SetKnownByHash() override { m_operation.SetKnownByHash(); }
  void SetClassificationCode(uint32_t code) override { m_operation.SetClassification(code); }
  void SetReasonCode(uint32_t code) override { m_operation.SetReasonCode(code); }
  void SetDetectionCode(uint32_t code) override { m_operation.SetDetectionCode(code); }
  uint32_t PathRecordFlags() override {
    PathRecord* record = m_operation.GetPathRecord();
    // Without a path record the flags read as 0.
    return record != nullptr ? static_cast<uint32_t>(m_services.PathRecordFlags(record)) : 0;
  }
  void SetPathRecordFlags(uint32_t flags) override {
    PathRecord* record = m_operation.GetPathRecord();
    // Nothing is written when the operation has no path record.
    if (record != nullptr) m_services.SetPathRecordFlagBits(record, flags, 0);
  }

  // The behaviour object.
  bool GlobalSwitch() override {
    const auto& behaviour = ControllerLibrary().behaviourObject;
    return behaviour != nullptr && behaviour->GlobalSwitch();
  }
  bool RuleFourSwitch() override {
    const auto& behaviour = ControllerLibrary().behaviourObject;
    return behaviour != nullptr && behaviour->BehaviourSwitch(kSwitchRule4);
  }
  uint8_t DetectionAction(uint32_t detectionId) override {
    const auto& behaviour = ControllerLibrary().behaviourObject;
    // Without a behaviour object the action is 0xFF, where the dispatch handlers use 0.
    return behaviour != nullptr ? behaviour->GetDetectionAction(detectionId) : 0xFF;
  }

  // Services.
  std::u16string LookupAnalysisResultText(const PolicyMd5& md5) override { return LookupScriptHostByMd5(md5); }
  std::u16string CanonizeForProcess(const std::u16string& path, Os::HANDLE token, const std::u16string& user,
                                    uint64_t processKey) override {
    CCanonizer* canonizer = TheCanonizer();
    // Without a canonizer the canonical path is empty.
    return canonizer != nullptr ? canonizer->CanonicalizeForProcess(path, token, user, processKey) : u"";
  }
  std::u16string Canonize(const std::u16string& path, Os::HANDLE token) override {
    CCanonizer* canonizer = TheCanonizer();
    return canonizer != nullptr ? canonizer->Canonicalize(path, token) : u"";
  }
  std::u16string ArgumentAfterSwitch(const std::u16string& host, const std::u16string& target) override {
    return PrefixInterpreterSwitch(host, target);
  }
  std::vector<std::u16string> InterpreterArguments(const std::u16string& hostName, const std::u16string& command,
                                                   Os::HANDLE token, uint64_t processKey) override {
    return AnalyzeInterpreterCommandLine(hostName, command, token, processKey);
  }
  std::vector<std::u16string> SplitCommandLine(const std::u16string& command) override {
    return Vexo::Controller::SplitCommandLine(command);
  }
  uint64_t FileSizeByPath(const std::u16string& path, Os::HANDLE token) override {
    return GetFileSizeByPath(path, token);
  }
  std::optional<uint64_t> DirectoryFileSize(const std::u16string& path, Os::HANDLE token) override {
    FileDirectoryInfo info;
    if (!GetFileDirectoryInfo(path, info, token)) return std::nullopt;
    // The high and low halves are joined into one 64-bit size. A high half of 1 and a low half of
    // 0x10 give 0x100000010. A failed directory read gives no value.
    return (static_cast<uint64_t>(info.sizeHigh) << 32) | info.sizeLow;
  }
  // The cache's trust decision for the file at `path`, its MD5 taken from
  // the operation's records or computed.
  bool IsHashKnown(const std::u16string& path, Os::HANDLE token) override {
    return IsTrustedOperation(&m_operation, token, path.c_str(), true);
  }
  PolicyAnalysisAnswer RequestHostAnalysis(const std::u16string& path, uint32_t requestKind, uint32_t option,
                                           Os::HANDLE token) override {
    FileKnowledgeRecord answer;
    PolicyAnalysisAnswer result;
    // A failed request returns the default answer. On success the detection id fills both the
    // result and the stored detection.
    if (!OperationSucceeded(m_operation.RequestHostAnalysis(path, requestKind, option, answer, token))) return result;
    result.result = answer.detectionId;
    result.classificationKind = answer.mwClass;
    result.classificationSub = answer.mwType;
    result.storedDetection = answer.detectionId;
    return result;
  }
  // The facts of the library's record (found, or made from the host's
  // answer); the record itself goes back to its table at once.
  std::optional<PolicyFileRecord> ResolveLibraryRecord(const std::u16string& path) override {
    FileRecord* record = nullptr;
    uint8_t found = 0;
    const uint32_t status = m_operation.ResolveFileRecord(path, &record, &found, 0);
    std::optional<PolicyFileRecord> facts;
    // The facts are copied before the record is released, so they stay valid afterwards.
    if (OperationSucceeded(status)) facts = Record(record);
    // A lookup that failed after the record was found still gives it back.
    if (record != nullptr) {
      // The record goes back to its table marked modified or unchanged, as it reports itself.
      const uint32_t state = m_services.IsFileRecordModified(record) ? kRecordModified : kRecordUnchanged;
      m_services.ReleaseFileRecord(record, state);
    }
    return facts;
  }
  bool HasProcessHistory() override { return m_services.ProcessHistoryAvailable(); }
  // The images of the target process and its ancestors as the history links
  // them. The walk ends at an unknown process, at a process met before (ids
  // are reused, so the links can close a loop) and after a fixed depth.
  std::vector<std::u16string> TargetProcessLineage() override {
    std::vector<std::u16string> lineage;
    if (m_event == nullptr || !m_services.ProcessHistoryAvailable()) return lineage;
    std::vector<uint32_t> seen;
    // Only the low 32 bits of the target process key are used as the process id.
    uint64_t processId = m_event->GetTargetProcessKey() & 0xFFFFFFFFu;
    while (processId != kPolicyLineageUnknownProcess && lineage.size() < kPolicyLineageDepth) {
      const uint32_t id = static_cast<uint32_t>(processId);
      // A repeated id ends the walk. For example, links A to B to A give the lineage [A, B].
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) break;
      std::u16string image;
      if (!m_services.HistoryProcessImage(id, image)) break;
      seen.push_back(id);
      lineage.push_back(std::move(image));
      processId = m_services.HistoryRelatedProcessId(id);
    }
    return lineage;
  }
  // The image of the process the history names as the user of the path.
  std::u16string HistoryObjectImage(const std::u16string& path) override {
    std::u16string image;
    // An empty path, or a path the history has no writer for, gives an empty image.
    if (path.empty() || !m_services.PathHistoryWriter(path, path, image)) return {};
    return image;
  }
  // MD5, SHA-256 and BLAKE2s of the file; on a file pre-open the MD5 goes
  // to the operation and the other two to its object's record.
  std::optional<PolicyMd5> ComputeScriptHashes(const std::u16string& path, Os::HANDLE token,
                                               bool storeOnOperation) override {
    PolicyMd5 md5{};
    std::array<uint8_t, 32> blake2s{};
    std::array<uint8_t, 32> sha256{};
    // ComputeFileHashes answers true when a requested hash is missing.
    if (path.empty() || m_services.ComputeFileHashes(path, md5.data(), blake2s.data(), sha256.data(), token, false)) {
      return std::nullopt;
    }
    if (storeOnOperation) {
      // The MD5 is stored on the operation and the other two hashes on its object record, only
      // when the caller asks for it.
      m_operation.StoreFileMd5(md5.data());
      COperationInfoBase::StoreRecordHashes(m_operation.GetObjectRecord(), nullptr, blake2s.data(), sha256.data());
    }
    return md5;
  }
  // The first texts of the process history's records of that content, in
  // the history's order; none without the service.
  std::vector<std::u16string> RelatedSourceTexts(const PolicyMd5& md5) override {
    const ControllerLibraryState& library = ControllerLibrary();
    // A service that is missing or marked unavailable gives no texts.
    if (library.processHistory.service == nullptr || library.processHistory.unavailable.load()) return {};
    auto* history = static_cast<ProcessHistoryService*>(library.processHistory.service.get());
    std::vector<HistoryRecordItem> related;
    if (HistoryCollectRelated(history, md5.data(), related) != 0) return {};
    std::vector<std::u16string> texts;
    texts.reserve(related.size());
    // Only the first text of each related record is kept, in the history's order.
    for (const HistoryRecordItem& item : related) texts.push_back(item.textA);
    return texts;
  }
  // The related record's origin stands for the operation: result code 3
  // with the state of the operation's own record.
  void TakeResultFromRelated(size_t) override { SetOperationResultCode(m_operation, 3); }

  // The deep-hardening evaluation's reads and writes.
  uint8_t VerdictState() override { return Vexo::Controller::VerdictState(m_operation); }
  uint32_t VerdictStatus() override { return Vexo::Controller::VerdictStatus(m_operation); }
  uint32_t VerdictDetection() override { return Vexo::Controller::VerdictDetection(m_operation); }
  PolicyMd5 VerdictMd5() override { return Vexo::Controller::VerdictMd5(m_operation); }
  // Without a process record the MD5 is all zero.
  PolicyMd5 ProcessImageMd5() override {
    FileRecord* record = m_operation.GetProcessRecord();
    return record != nullptr ? m_services.FileRecordMd5(record) : PolicyMd5{};
  }
  // The class of the one target the started program's command line names.
  uint32_t CommandLineTargetClass() override {
    if (m_event == nullptr || m_event->GetCommandLine().empty()) return 0;
    uint32_t targetClass = 0;
    // The target process's token is preferred, and the acting process's token is used when the
    // target has none.
    Os::HANDLE token = EventTargetUserToken() != nullptr ? EventTargetUserToken() : EventUserToken();
    ExtractCommandLineTargets(m_event->GetTargetPath(), m_event->GetCommandLine(), token, targetClass,
                              m_event->GetTargetProcessKey());
    return targetClass;
  }
  uint64_t ObjectFileSize() override { return m_operation.GetFileSize(); }
  // Mark 0x10 of the content-wide hash-state record of the MD5.
  bool IsProcessRecordMarked(const PolicyMd5& md5) override {
    // The test returns 0 when the mark is set, so 0 reads as marked.
    return m_services.TestHashStateFlags(md5.data(), kHashStateMarked, 0) == 0;
  }
  void MarkProcessRecord(const PolicyMd5& md5) override {
    m_services.SetHashStateFlags(md5.data(), kHashStateMarked, 0);
  }
  // Any non-zero process flags read as injected.
  bool ActingProcessInjected() override { return m_operation.GetProcessFlags(); }
  std::u16string ScriptHostByMd5(const PolicyMd5& md5) override { return LookupScriptHostByMd5(md5); }
  // The file's MD5 and SHA-256, each computed only when the cache holds
  // entries of its kind, looked up in the cache.
  bool IsFileHashKnown(const std::u16string& path, Os::HANDLE token) override {
    HashKnowledgeCache* cache = TheHashKnowledgeCache();
    if (cache == nullptr || path.empty()) return false;
    const bool wantMd5 = cache->HasMd5Entries();
    const bool wantSha256 = cache->HasSha256Entries();
    // When the cache holds neither kind of hash, the file is not hashed at all.
    if (!wantMd5 && !wantSha256) return false;
    PolicyMd5 md5{};
    std::array<uint8_t, 32> sha256{};
    // A true return means a requested hash is missing, and the file then counts as not known.
    if (m_services.ComputeFileHashes(path, wantMd5 ? md5.data() : nullptr, nullptr,
                                     wantSha256 ? sha256.data() : nullptr, token, false)) {
      return false;
    }
    // Either hash found in the cache is enough.
    return (wantMd5 && HashKnowledgeCache::FindMd5(md5.data())) ||
           (wantSha256 && HashKnowledgeCache::ContainsSha256(sha256.data()));
  }
  void SetExempt() override { m_operation.SetExempt(); }
  void SetHostAnswerState(uint8_t state) override { m_operation.SetHostAnswerState(state); }
  void SetStateOverride(uint8_t state) override { m_operation.SetStateOverride(state); }

 private:
  // A snapshot of the record's facts. The record itself is neither taken nor released here.
  std::optional<PolicyFileRecord> Record(FileRecord* record) {
    if (record == nullptr) return std::nullopt;
    PolicyFileRecord facts;
    facts.md5 = m_services.FileRecordMd5(record);
    facts.state = m_services.FileRecordState(record);
    facts.status = m_services.FileRecordStatus(record);
    facts.flags = m_services.FileRecordFlags(record);
    facts.time = m_services.FileRecordFileTime(record);
    return facts;
  }

  COperationInfoBase& m_operation;
  CEventBase* m_event;
  OperationServices& m_services;
};

// Looks up the folder part of the path, trailing backslash included. "C:\a\b.doc" looks up
// "C:\a\"; a path with no backslash gives false.
bool IsParentFolderListed(const std::vector<std::u16string>& list, const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  return InList(list, path.substr(0, slash + 1));
}

}  // namespace

// The returned adapter refers to the operation, so it must not outlive it.
std::unique_ptr<DeepHardeningOperation> MakeOperationPolicyAdapter(COperationInfoBase& operation) {
  return std::make_unique<OperationPolicyAdapter>(operation);
}

bool ControllerAnalysisEnvironment::ReadU32(uint32_t item, uint32_t& value) {
  // A read succeeds only with a configuration service and a status of 0. On failure `value` must
  // not be relied on.
  IConfigurable* service = LogHooks().ConfigServiceForReads();
  return service != nullptr && GetConfigUInt(service, 0, item, &value) == 0;
}

bool ControllerAnalysisEnvironment::ReadBool(uint32_t item, bool& value) {
  IConfigurable* service = LogHooks().ConfigServiceForReads();
  return service != nullptr && GetConfigBool(service, 0, item, &value) == 0;
}

uint8_t ControllerAnalysisEnvironment::DetectionAction(uint32_t detectionId) {
  const auto& behaviour = ControllerLibrary().behaviourObject;
  // Without a behaviour object the action is 0xFF and, below, the rule index is -1.
  return behaviour != nullptr ? behaviour->GetDetectionAction(detectionId) : 0xFF;
}

int32_t ControllerAnalysisEnvironment::DetectionRuleIndex(uint32_t detectionId) {
  const auto& behaviour = ControllerLibrary().behaviourObject;
  return behaviour != nullptr ? behaviour->GetDetectionRuleIndex(detectionId) : -1;
}

bool ControllerAnalysisEnvironment::GlobalSwitch() {
  const auto& behaviour = ControllerLibrary().behaviourObject;
  return behaviour != nullptr && behaviour->GlobalSwitch();
}

bool ControllerAnalysisEnvironment::Behaviour1000Switch() {
  const auto& behaviour = ControllerLibrary().behaviourObject;
  return behaviour != nullptr && behaviour->BehaviourSwitch(kSwitchBehaviour1000);
}

bool ControllerAnalysisEnvironment::NtvdmSwitch() {
  const auto& behaviour = ControllerLibrary().behaviourObject;
  return behaviour != nullptr && behaviour->BehaviourSwitch(kSwitchNtvdmCheck);
}

bool ControllerAnalysisEnvironment::ShowToUser(bool ruleSwitch) {
  const auto& behaviour = ControllerLibrary().behaviourObject;
  if (behaviour == nullptr) return false;
  // The rule decision switch or the default decision switch, as the caller chooses. Without a
  // behaviour object the answer is false.
  return ruleSwitch ? behaviour->RuleDecisionSwitch() : behaviour->DefaultDecisionSwitch();
}

bool ControllerAnalysisEnvironment::VersionRulesLoaded() { return ControllerLibrary().versionRules != nullptr; }

uint32_t ControllerAnalysisEnvironment::MatchFileVersionRules(COperationInfoBase& operation) {
  return Vexo::Controller::MatchFileVersionRules(&operation);
}

bool ControllerAnalysisEnvironment::ExplorerRuns() { return IsProcessRunning(u"explorer.exe", nullptr); }

bool ControllerAnalysisEnvironment::LogonSessionInteractive(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  return event != nullptr && IsInteractiveLogonToken(event->GetUserToken());
}

bool ControllerAnalysisEnvironment::IsServerProduct() { return IsServerEdition(); }

bool ControllerAnalysisEnvironment::IsMd5Known(const std::array<uint8_t, 16>& md5) {
  return HashKnowledgeCache::FindMd5(md5.data());
}

bool ControllerAnalysisEnvironment::IsSha256Known(const std::array<uint8_t, 32>& sha256) {
  return HashKnowledgeCache::ContainsSha256(sha256.data());
}

bool ControllerAnalysisEnvironment::IsOperationFileKnown(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  return IsTrustedOperation(&operation, event != nullptr ? event->GetUserToken() : nullptr, nullptr, true);
}

void ControllerAnalysisEnvironment::AddMd5(const std::array<uint8_t, 16>& md5) {
  HashKnowledgeCache::AddMd5(md5.data());
}

bool ControllerAnalysisEnvironment::IsTrustedTarget(const std::u16string& path) {
  return InList(m_controller.TrustedTargets(), path);
}

bool ControllerAnalysisEnvironment::IsTrustedPath(const std::u16string& path) {
  return InList(m_controller.TrustedPaths(), path);
}

bool ControllerAnalysisEnvironment::UseAnalysisProfile(HostNotification* notification, bool flag) {
  return UseNotificationAnalysisProfile(notification, flag);
}

std::unique_ptr<NotificationHandle> ControllerAnalysisEnvironment::CreateAlert(uint32_t code, bool replyWanted) {
  const VexoPtr<CNotifMgrPLG>& manager = ControllerLibrary().notificationManager;
  if (manager == nullptr) return nullptr;
  // Without a notification manager there is no alert. A reply wanted is passed to the manager as
  // 1.
  return manager->CreateNotification(code, kAlertObjectId, replyWanted ? 1 : 0, 0);
}

uint32_t ControllerAnalysisEnvironment::SendAlert(NotificationHandle* alert, uint32_t timeoutMs,
                                                  NotificationReplyFunction function, void* context) {
  const VexoPtr<CNotifMgrPLG>& manager = ControllerLibrary().notificationManager;
  // Without a manager a fixed failure code is returned and nothing is sent.
  if (manager == nullptr) return 0x8000010B;
  return manager->SendNotification(alert, timeoutMs, function, context);
}

uint32_t ControllerAnalysisEnvironment::EvaluateDeepHardening(COperationInfoBase& operation, uint8_t& extra,
                                                              bool& notify) {
  OperationPolicyAdapter adapter(operation);
  // The notify flag is passed to the evaluator as a byte and read back from it after the
  // evaluation.
  uint8_t notifyOnly = notify ? 1 : 0;
  const uint32_t detection = Vexo::Controller::EvaluateDeepHardening(adapter, extra, notifyOnly);
  notify = notifyOnly != 0;
  return detection;
}

uint32_t ControllerAnalysisEnvironment::CheckBlockUnknownOperation(COperationInfoBase& operation, bool& notify) {
  OperationPolicyAdapter adapter(operation);
  return Vexo::Controller::CheckBlockUnknownOperation(adapter, notify);
}

uint32_t ControllerAnalysisEnvironment::CheckAutorunRegistryDetection(COperationInfoBase& operation, bool& notify) {
  // The autorun check receives the behaviour object's action for the autorun detection, which is
  // 0xFF without a behaviour object.
  return CheckAutorunDetection(operation, DetectionAction(kAutorunDetectionId), TheMonitoringRules(), notify);
}

// An office process (one the antivirus rules put into the opened-document
// map when it opened a tracked process's file) acting on a file in a folder
// of the deep-hardening "P1" list.
bool ControllerAnalysisEnvironment::IsOpenedDocumentInP1Folder(COperationInfoBase& operation) {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  const LockedIdTextMap* opened = LockedIdTextMap::Instance();
  // A missing configuration, an empty P1 list, a missing opened-document map or an operation
  // without an event gives false.
  if (config == nullptr || config->P1.empty() || opened == nullptr || operation.GetEvent() == nullptr) return false;
  return opened->Contains(operation.GetEvent()->GetProcessKey()) &&
         IsParentFolderListed(config->P1, operation.GetCanonicalPath());
}

bool ControllerAnalysisEnvironment::IsOtherProductExclusion(COperationInfoBase& operation) {
  return Vexo::Controller::IsOtherProductExclusion(operation);
}

bool ControllerAnalysisEnvironment::CheckCommandEndpoints(COperationInfoBase& operation) {
  ControllerLibraryState& library = ControllerLibrary();
  auto* history = static_cast<ProcessHistoryService*>(library.processHistory.service.get());
  return Vexo::Controller::CheckCommandEndpoints(operation, history, library.recordTables.get());
}

bool ControllerAnalysisEnvironment::IsInstallerOperation(COperationInfoBase& operation) {
  InstallerBookkeeping* installers = m_controller.Installers();
  return installers != nullptr && installers->IsInstallerOperation(operation, operation.GetDetectionCode());
}

// The goodware request for the target file: the host knows it as good.
bool ControllerAnalysisEnvironment::RequestTargetGoodware(COperationInfoBase& operation) {
  // Only a request result of 1 counts as goodware.
  return RequestTargetAnalysis(&operation) == 1;
}

namespace {

// A started program, a loaded library or an opened executable is judged by
// its file's record (its classification, signature, status and hashes): the
// exclusions and the block-unknown and deep-hardening rules read it. Where
// the notification's own road has not looked the records up yet (a process
// start or library load of the generic road, whose records are otherwise
// first resolved by the act), they are looked up before the analysis, as the
// antivirus road does when it initialises the operation. The act finds them
// linked and keeps them. A process start also takes the target its command
// line names as its second path, which the deep-hardening command rules
// judge.
void PrepareJudgedOperation(COperationInfoBase& operation) {
  const uint32_t kind = operation.GetKind();
  // Only process starts, library loads and executables opened by a special process are prepared.
  if (kind != kOperationTypeCreateProcess && kind != kOperationTypeLibraryLoaded &&
      kind != kOperationTypeExeOpenedSpecialProcess)
    return;
  if (operation.GetEvent() == nullptr) return;
  // The records are looked up only when the object record is missing, the acting image's first.
  // Failures are traced and the analysis goes on without that record.
  if (operation.GetObjectRecord() == nullptr) {
    if (operation.GetProcessRecord() == nullptr && !OperationSucceeded(operation.ResolveProcessRecord())) {
      TracePolicy("acting image's record not resolved before the analysis", kind, 0);
    }
    if (!OperationSucceeded(operation.ResolveObjectRecord())) {
      TracePolicy("file record not resolved before the analysis", kind, 0);
    }
  }
  // The command-line target is taken for every prepared kind that has an event, whether or not
  // records were looked up.
  TakeCommandLineTarget(operation);
}

}  // namespace

uint32_t AnalyzeOperationOnController(COrlendaController& controller, HostNotification* notification,
                                      COperationInfoBase& operation) {
  // Preparation must come first, so that the analysis reads the resolved records and second path.
  // The environment lives only for this call.
  PrepareJudgedOperation(operation);
  ControllerAnalysisEnvironment environment(controller);
  AnalysisContext context{environment, controller.AnalysisState()};
  return AnalyzeOperation(context, notification, operation);
}

}  // namespace Vexo::Controller
