#include "controller/core/dispatch/controller_object.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "controller/core/dispatch/action_result_handlers.h"
#include "controller/core/dispatch/antivirus_handlers.h"
#include "controller/core/records/cached_file_hashes.h"
#include "controller/core/dispatch/dispatch_trace.h"
#include "controller/core/records/installer_pid_filter.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/monitors/network_attack_tracker.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/core/queues/pending_operations.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/records/record_tables.h"
#include "controller/events/event_registries.h"
#include "controller/events/notification_reads.h"
#include "controller/events/typed_value_read.h"
#include "controller/log/log_accessors.h"
#include "controller/log/log_line.h"
#include "controller/log/log_store.h"
#include "controller/log/network_activity_tracker.h"
#include "controller/log/process_record_line.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_info.h"
#include "controller/rules/block_unknown_settings.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/channels/device_type_filter.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/config/install_path.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/paths/canonical_path_lists.h"
#include "controller/util/system/office_file_operations.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"
#include "framework/simple_serializable.h"
#include "platform/os/clock.h"
#include "platform/os/processes.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kItemProtection = 0x01012011;
constexpr uint32_t kItemTrustedPaths = 0x01012014;
constexpr uint32_t kItemTrustedTargets = 0x01012015;
constexpr uint32_t kItemCrashFiles = 0x03085006;
constexpr int32_t kCrashFilesScope = 20;
constexpr int32_t kCrashLineKind = 61;
constexpr uint32_t kItemFlushToggle = 0x0101202D;
constexpr uint32_t kItemSubscriptionSetA = 0x01012055;
constexpr uint32_t kItemModeSwitchOff = 0x0200501F;
constexpr uint32_t kItemModeSwitchOn = 0x02004010;
constexpr uint32_t kItemMonitoringPublished = 0x03005009;
constexpr uint32_t kItemProtectionPublished = 0x03002006;
constexpr uint32_t kResultCodeStopped = 0x10;
constexpr uint32_t kDecisionDeferredAct = 1;

// Flipped by every change of the flush item; never reset.
std::atomic<bool> g_flushToggle{false};

void Step(const char* text) {
  CoreTrace().Message(kCoreTraceDispatch, Os::kTraceLevelVerbose, kTraceControllerStep, "controller: {}", text);
}

// A hash value of exactly `size` bytes into `out`.
bool ReadHashValue(HostNotification* notification, const char16_t* name, uint8_t* out, size_t size) {
  const std::optional<TypedValue> value = ReadTypedValue(notification, name);
  if (!value.has_value() || value->bytes.size() != size) return false;
  std::copy(value->bytes.begin(), value->bytes.end(), out);
  return true;
}

IConfigurable* ConfigService() {
  ControllerLibraryState& library = ControllerLibrary();
  return library.configManager != nullptr ? library.configManager->Store() : nullptr;
}

// Through the configuration manager's transport, as the host's own setting
// of an item (the transport keeps a copy).
void SetBoolItem(IConfigurable* transport, int32_t scope, uint32_t item, bool value) {
  auto serializable = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(value));
  transport->SetItem(0, scope, item, serializable.get(), 0);
}

}  // namespace

void COrlendaController::SetPendingReboot(const std::u16string& lowerPath, uint32_t status) {
  std::lock_guard hold(m_pendingRebootLock);
  m_pendingReboots[lowerPath] = status;
}

bool COrlendaController::FindPendingReboot(const std::u16string& lowerPath, uint32_t* status) const {
  std::lock_guard hold(m_pendingRebootLock);
  auto at = m_pendingReboots.find(lowerPath);
  if (at == m_pendingReboots.end()) return false;
  if (status != nullptr) *status = at->second;
  return true;
}

bool COrlendaController::HasPendingReboots() const {
  std::lock_guard hold(m_pendingRebootLock);
  return !m_pendingReboots.empty();
}

bool COrlendaController::MarkInterception(int64_t time) {
  m_analysisState.interceptionTime.store(time);
  return m_analysisState.interceptionFlag.exchange(1) != 0;
}

COrlendaController::COrlendaController() {
  m_installerRegistry.reset(new (std::nothrow) InstallerBookkeeping());
  // The host filter's installer state is this controller's from here on.
  ResetInstallerPidFilter(TheInstallerPidFilter());
  m_creationTime = Os::SystemUnixTime();
  // The process record lines carry the controller's start.
  SetControllerStartTime(m_creationTime);
  InitOperationGlobals();
  ReadTrustedList(kItemTrustedPaths, true, m_trustedPaths, m_trustedPathLock);
  ReadTrustedList(kItemTrustedTargets, false, m_trustedTargets, m_trustedTargetLock);
  // The crash-file check and the process-wide objects of the detection
  // settings are their layers' (named here until built).
  m_pidToUidCache = std::make_unique<ProcessUidCache>();
  m_networkAttack = std::make_shared<NetworkAttackTracker>(MakeControllerNetworkAttackHost());
  InstallNetworkAttackTracker(m_networkAttack);
  m_blockUnknown = std::make_unique<BlockUnknownSettings>();
  LoadBlockUnknownSettings(*m_blockUnknown);
  InstallBlockUnknownSettings(m_blockUnknown.get());
  // Executable-file operations without an MD5 wait in the MD5 list, which
  // every operation queue offers them to.
  m_md5List = std::make_unique<COpMD5List>();
  m_queues[static_cast<size_t>(ControllerQueue::AsyncOp)] =
      std::make_unique<COpQueue>(u"AsyncOpQ", kAsyncOpQueueLimit, 0, m_md5List.get());
  m_queues[static_cast<size_t>(ControllerQueue::SyncOp)] =
      std::make_unique<COpQueue>(u"SyncOpQ", kSyncOpQueueLimit, 0, m_md5List.get());
  m_queues[static_cast<size_t>(ControllerQueue::AsyncIcCached)] =
      std::make_unique<COpQueue>(u"AsyncICQCached", kAsyncIcCachedLimit, 0, m_md5List.get());
  m_queues[static_cast<size_t>(ControllerQueue::AsyncIcUncached)] =
      std::make_unique<COpQueue>(u"AsyncICQUncached", kAsyncIcUncachedLimit, kAsyncIcUncachedMinimumAge,
                                 m_md5List.get());
  // The operations kept at the last stop go back on the uncached queue.
  m_pendingFileReader =
      ReadSetupIdentityAndPendingFile(ConfigService(),
                                      m_queues[static_cast<size_t>(ControllerQueue::AsyncIcUncached)].get());
  // An expired pre-operation that qualifies goes the generic completion.
  m_prePosList = std::make_unique<CPrePosAVList>([this](COperationInfoBase* operation) {
    CompleteAnalyzedOperation(*this, nullptr, operation, false);
  });
  InstallControllerAntivirusHooks(this);
  // The hash knowledge cache lives with the controller.
  CreateHashKnowledgeCache();
  m_deepHardening = std::make_unique<DeepHardeningConfig>();
  LoadDeepHardeningFile(*m_deepHardening, ConfigService());
  InstallDeepHardeningConfig(m_deepHardening.get());
  m_ownProcessId = Os::GetCurrentProcessId();
  CheckCrashFiles();
}

void COrlendaController::CheckCrashFiles() {
  ControllerLibraryState& library = ControllerLibrary();
  CConfigMgrPLG* manager = library.configManager.get();
  if (manager == nullptr || !manager->IsReady()) return;
  std::vector<std::u16string> files;
  const uint32_t read = CConfigMgrPLG::IsCached(kItemCrashFiles)
                            ? manager->GetCachedStringList(kItemCrashFiles, &files)
                            : GetConfigStringList(manager->Store(), kCrashFilesScope, kItemCrashFiles, &files);
  if (Failed(read)) return;
  for (const std::u16string& file : files) {
    if (file.empty()) continue;
    DataControlRecord* record = nullptr;
    if (library.recordTables != nullptr &&
        library.recordTables->FindOrCreateDataControlRecord(&record, 1, nullptr, HashPathKey(file)) >= 0 &&
        record != nullptr) {
      TrackedRecord::AddFlags(*record, 0, 1);
      TrackedRecord::SetPath(*record, file);
      ReleaseDataControlRecord(record, kReleaseModified);
    } else if (library.logObject != nullptr) {
      // The log store may suppress the line.
      const auto store = library.logObject->Store();
      if (store != nullptr && store->ShouldDropLine(u"CONFINFO_FILE_CRASH", kCrashLineKind, 0, nullptr)) continue;
      // A free-text line (kind 61) naming the file.
      const std::string text = Utf16ToUtf8(u"CONFINFO Crash in File: " + EscapeLogFieldW(file));
      library.logObject->WriteWrappedLine(kRecordTypeEvent, kLineKindText, text, 0);
    }
  }
}

COrlendaController::~COrlendaController() {
  SetControllerStartTime(0);
  // A controller destroyed without a stop still ends its queues first.
  if (!m_queuesStopped.load()) Stop();
  // A worker the stop gave up on may still act on what is freed here.
  EndAbandonedQueues();
  AwaitAbandonedListWorkers();
  InstallControllerAntivirusHooks(nullptr);
  // What reached the two lists after the stop is completed while the rest
  // of the controller is still whole.
  if (m_prePosList != nullptr) m_prePosList->StopAndExpire();
  m_prePosList.reset();
  if (m_md5List != nullptr) m_md5List->StopAndPopAll();
  m_md5List.reset();
  if (TheNetworkAttackTracker() == m_networkAttack) InstallNetworkAttackTracker(nullptr);
  m_networkAttack.reset();
  if (TheBlockUnknownSettings() == m_blockUnknown.get()) InstallBlockUnknownSettings(nullptr);
  m_blockUnknown.reset();
  if (TheDeepHardeningConfig() == m_deepHardening.get()) InstallDeepHardeningConfig(nullptr);
  m_deepHardening.reset();
  m_pidToUidCache.reset();
  DestroyHashKnowledgeCache();
  FreeOperationGlobals();
  m_installerRegistry.reset();
}

void COrlendaController::ReadTrustedList(uint32_t item, bool withAgentModules, std::vector<std::u16string>& list,
                                         std::mutex& lock) {
  ControllerLibraryState& library = ControllerLibrary();
  std::vector<std::u16string> texts;
  if (library.store == nullptr || Failed(GetConfigStringListValue(library.store, item, &texts))) return;
  // The agent's own helper modules are trusted wherever the list is.
  if (withAgentModules && library.behaviourObject != nullptr) {
    const std::u16string folder = GetCachedInstallPath();
    if (!folder.empty()) {
      for (const std::u16string& name : library.behaviourObject->GetHelperModules()) texts.push_back(folder + name);
    }
  }
  DecanonizePathList(texts, list, &lock);
}

std::vector<std::u16string> COrlendaController::TrustedPaths() const {
  std::lock_guard hold(m_trustedPathLock);
  return m_trustedPaths;
}

std::vector<std::u16string> COrlendaController::TrustedTargets() const {
  std::lock_guard hold(m_trustedTargetLock);
  return m_trustedTargets;
}

COpQueue* COrlendaController::Queue(ControllerQueue which) const { return m_queues[static_cast<size_t>(which)].get(); }

void COrlendaController::Start() {
  ControllerLibraryState& library = ControllerLibrary();
  const bool modeTwo = IsSwitchModeTwo(ConfigService());
  if (library.configManager != nullptr && library.configManager->IsReady() &&
      library.configManager->Store() != nullptr) {
    SetBoolItem(library.configManager->Store(), 1, kItemModeSwitchOff, !modeTwo);
    SetBoolItem(library.configManager->Store(), 0, kItemModeSwitchOn, modeTwo);
  }
  InitEventRegistries();
  std::vector<uint32_t> codes;
  BehaviourHooks().GetHandledCodes(&codes);
  InstallDispatchMap(BuildDispatchMap(ChosenGeneration() == ControllerGeneration::R16, codes));
  TheActionResultThreads().Reopen();
  Step("started");
}

void COrlendaController::AddPendingAlert(uint64_t alertId, COperationInfoBase* operation) {
  PendingAlerts().AddWithId(alertId, operation);
}

bool COrlendaController::RemovePendingAlert(uint64_t alertId) {
  COperationInfoBase* operation = PendingAlerts().Take(alertId);
  if (operation == nullptr) return false;
  operation->Release();
  return true;
}

size_t COrlendaController::PendingAlertCount() const { return PendingAlerts().Count(); }

void COrlendaController::AddWaitingAntiExploit(uint32_t id, COperationInfoBase* operation) {
  operation->AddRef();
  std::lock_guard hold(m_antiExploitLock);
  auto [at, added] = m_waitingAntiExploit.emplace(id, operation);
  if (!added) {
    at->second->Release();
    at->second = operation;
  }
}

COperationInfoBase* COrlendaController::TakeWaitingAntiExploit(uint32_t id) {
  std::lock_guard hold(m_antiExploitLock);
  auto at = m_waitingAntiExploit.find(id);
  if (at == m_waitingAntiExploit.end()) return nullptr;
  COperationInfoBase* operation = at->second;
  m_waitingAntiExploit.erase(at);
  m_antiExploitChanged.notify_all();
  return operation;
}

bool COrlendaController::RemoveWaitingAntiExploit(uint32_t id) {
  COperationInfoBase* operation = nullptr;
  {
    std::lock_guard hold(m_antiExploitLock);
    auto at = m_waitingAntiExploit.find(id);
    if (at == m_waitingAntiExploit.end()) return false;
    operation = at->second;
    m_waitingAntiExploit.erase(at);
    m_antiExploitChanged.notify_all();
  }
  operation->Release();
  return true;
}

void COrlendaController::ReleaseLeftPendingAlerts() {
  // The stop comes after the host's calls were closed, and a reply function
  // runs only while calls are taken: no reply can empty the map any more, so
  // what is left is released now instead of being waited for.
  m_analysisState.openQuestions.WakeAll();
  const std::vector<COperationInfoBase*> left = PendingAlerts().TakeAll();
  if (!left.empty()) {
    CoreTrace().Message(kCoreTraceDispatch, Os::kTraceLevelWarning, kTraceControllerStopBound,
                        "controller stop: {} alerts unanswered; released", left.size());
  }
  for (COperationInfoBase* operation : left) {
    operation->GetEventLogScope().Commit(false);
    operation->Release();
  }
}

void COrlendaController::CompleteLeftAntiExploits() {
  std::map<uint32_t, COperationInfoBase*> left;
  {
    std::unique_lock hold(m_antiExploitLock);
    Os::WaitFor(hold, m_antiExploitChanged, kAntiExploitWaitMs, [this] { return m_waitingAntiExploit.empty(); });
    left.swap(m_waitingAntiExploit);
  }
  for (auto& [id, operation] : left) {
    // The line reports the result code 0x10: completed by the stop.
    SetOperationResultCode(*operation, static_cast<int32_t>(kResultCodeStopped));
    operation->ClearDecisionWordBits(kDecisionDeferredAct);
    operation->Act();
    HandOperationToLog(operation);
    operation->Release();
  }
}

void COrlendaController::Stop() {
  // The verdict threads end with the host's analysis service let go.
  TheActionResultThreads().StopAll();
  ReleaseLeftPendingAlerts();
  CompleteLeftAntiExploits();
  // From here on the handlers act at once instead of queuing.
  m_queuesStopped.store(true);
  // Every kept pre-operation is expired at once; the list stays (empty)
  // for the controller's life.
  if (m_prePosList != nullptr) m_prePosList->StopAndExpire();
  if (COpQueue* uncached = Queue(ControllerQueue::AsyncIcUncached); uncached != nullptr) {
    uncached->SetHold(true, COpQueue::AlwaysHold);
    // Without a path nothing is saved and the destructor's flush discards.
    if (m_pendingFileReader != nullptr && !m_pendingFileReader->Path().empty()) {
      uncached->SavePending(m_pendingFileReader->Path());
    }
  }
  m_pendingFileReader.reset();
  for (ControllerQueue which : {ControllerQueue::AsyncIcUncached, ControllerQueue::AsyncOp, ControllerQueue::SyncOp,
                                ControllerQueue::AsyncIcCached}) {
    std::unique_ptr<COpQueue>& queue = m_queues[static_cast<size_t>(which)];
    // A worker that does not end within the stop's bound is abandoned; its
    // queue is kept until the finalisation has seen the worker leave.
    if (queue != nullptr && !queue->Stop()) KeepAbandonedQueue(std::move(queue));
    queue.reset();
  }
  // Last: the queues drained above may have handed it operations. Every
  // waiting operation is acted on and logged.
  if (m_md5List != nullptr) m_md5List->StopAndPopAll();
  // The Office file-operation registry is made again by its next use.
  OfficeFileOperation::DestroyInstance();
  Step("stopped");
}

void COrlendaController::AwaitAbandonedListWorkers() {
  for (CQueue* list : {static_cast<CQueue*>(m_prePosList.get()), static_cast<CQueue*>(m_md5List.get())}) {
    if (list != nullptr && list->Abandoned()) list->AwaitAbandonedWorker();
  }
}

void COrlendaController::OnConfigChanged(uint32_t scope, uint32_t item) {
  ControllerLibraryState& library = ControllerLibrary();
  switch (item) {
    case kItemProtection: {
      const bool on = GetConfigBoolOr(kItemProtection, false);
      if (library.notificationManager != nullptr) library.notificationManager->ToggleSubscriptionSetB(on);
      if (on) {
        if (library.monitoringRules != nullptr) library.monitoringRules->ApplyMonitoringRules();
        if (library.deviceTypeSwitch) PublishDeviceTypeFilter();
        PublishMsiCreateExtensions();
      } else {
        if (library.monitoringRules != nullptr) library.monitoringRules->ResetMonitoringRules();
        if (library.deviceTypeSwitch) ClearDeviceTypeFilter();
        ClearMsiCreateExtensions();
      }
      SetConfigUInt(1, kItemMonitoringPublished, on ? 1 : 0);
      SetConfigUInt(1, kItemProtectionPublished, on ? 1 : 0);
      PublishProcessFilterVariables(on);
      break;
    }
    case kItemTrustedPaths:
      ReadTrustedList(kItemTrustedPaths, true, m_trustedPaths, m_trustedPathLock);
      break;
    case kItemTrustedTargets:
      ReadTrustedList(kItemTrustedTargets, false, m_trustedTargets, m_trustedTargetLock);
      break;
    case kItemFlushToggle:
      if (!g_flushToggle.exchange(!g_flushToggle.load())) {
        if (library.logObject != nullptr) library.logObject->SetFlushEvent();
        if (NetworkActivityTracker* tracker = TheNetworkActivityTracker()) tracker->SignalFlushAll();
      }
      break;
    case kItemSubscriptionSetA:
      if (library.notificationManager != nullptr) {
        library.notificationManager->ToggleSubscriptionSetA(GetConfigBoolOr(kItemSubscriptionSetA, true));
      }
      break;
    default:
      break;
  }
  if (library.dataControl != nullptr) library.dataControl->OnDataControlConfigChanged(item);
  if (const std::shared_ptr<NetworkAttackTracker> tracker = TheNetworkAttackTracker()) tracker->OnConfigChanged(item);
  if (library.behaviourObject != nullptr) library.behaviourObject->OnItemChanged(scope, item);
  if (library.logObject != nullptr) library.logObject->OnConfigChanged(static_cast<uint32_t>(scope), item);
  (void)scope;
}

void COrlendaController::PublishMsiCreateExtensions() {
  Controller::PublishMsiCreateExtensions(TheInstallerPidFilter());
}
void COrlendaController::ClearMsiCreateExtensions() { Controller::ClearMsiCreateExtensions(TheInstallerPidFilter()); }

bool COrlendaController::IsNotificationHashKnown(HostNotification* notification) {
  HashKnowledgeCache* cache = TheHashKnowledgeCache();
  if (cache == nullptr || notification == nullptr) return false;
  const bool md5Wanted = cache->HasMd5Entries();
  const bool sha256Wanted = cache->HasSha256Entries();
  if (!md5Wanted && !sha256Wanted) return false;

  // The hashes the notification carries are used as they are (a value of
  // another size counts as missing); the file is read only for an MD5 or a
  // SHA-256 still missing. The BLAKE2s is not part of the answer: it is
  // computed in the same pass when the file is read, never read for itself.
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  const bool haveMd5 = md5Wanted && ReadHashValue(notification, u"Md5", md5.data(), md5.size());
  const bool haveBlake2s = md5Wanted && ReadHashValue(notification, u"BLAKE2S", blake2s.data(), blake2s.size());
  const bool haveSha256 = sha256Wanted && ReadHashValue(notification, u"SHA256", sha256.data(), sha256.size());
  if ((md5Wanted && !haveMd5) || (sha256Wanted && !haveSha256)) {
    const std::u16string path = ReadNonEmptyText(notification, u"Path");
    if (path.empty()) return false;
    if (ComputeFileHashes(ControllerLibrary().recordTables.get(), path, md5Wanted && !haveMd5 ? md5.data() : nullptr,
                          md5Wanted && !haveBlake2s ? blake2s.data() : nullptr,
                          sha256Wanted && !haveSha256 ? sha256.data() : nullptr, nullptr, false)) {
      return false;
    }
  }
  if (md5Wanted && HashKnowledgeCache::FindMd5(md5.data())) return true;
  return sha256Wanted && HashKnowledgeCache::ContainsSha256(sha256.data());
}

// --- Process information of each generation ---

void COrlendaControllerR15::ReleaseProcessInfo(void* entry) {
  ProcessUserCache* cache = ControllerLibrary().processUserCache.get();
  if (cache == nullptr || entry == nullptr) return;
  auto* slot = static_cast<ProcessUserEntry*>(entry);
  cache->ReleaseEntry(&slot, false);
}

bool COrlendaControllerR15::UpdateProcessInfo(uint64_t processKey, void* token) {
  ProcessUserCache* cache = ControllerLibrary().processUserCache.get();
  return cache != nullptr && cache->UpdateIfMissing(processKey, static_cast<Os::HANDLE>(token));
}

void* COrlendaControllerR15::AcquireProcessInfo(uint64_t processUid) {
  ProcessUserCache* cache = ControllerLibrary().processUserCache.get();
  return cache != nullptr ? cache->Acquire(processUid) : nullptr;
}

void COrlendaControllerR15::Housekeep(uint64_t processKey) {
  if (ProcessUserCache* cache = ControllerLibrary().processUserCache.get(); cache != nullptr) {
    cache->Housekeep(processKey);
  }
}

namespace {

// An entry of the host's service in the shape the events read.
struct HostHeldProcessInfo final : ProcessUserEntry {
  HostProcessInfo* entry = nullptr;
  VexoPtr<HostProcessInfoService> service;
};

}  // namespace

void* AcquireHostProcessInfo(uint64_t processId) {
  // The service is held for the call: a service start or the stop may
  // replace it meanwhile.
  VexoPtr<HostProcessInfoService> service = HeldProcessInfoService();
  if (service == nullptr) return nullptr;
  HostProcessInfo* entry = service->AcquireProcessInfo(processId);
  if (entry == nullptr) return nullptr;
  auto* held = new (std::nothrow) HostHeldProcessInfo();
  if (held == nullptr) {
    service->ReleaseProcessInfo(entry);
    return nullptr;
  }
  // The token is a handle value of this process, the host's while held.
  held->token = reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(entry->userToken));
  held->entry = entry;
  held->service = std::move(service);
  return static_cast<ProcessUserEntry*>(held);
}

void ReleaseHostProcessInfo(void* entry) {
  if (entry == nullptr) return;
  auto* held = static_cast<HostHeldProcessInfo*>(static_cast<ProcessUserEntry*>(entry));
  held->service->ReleaseProcessInfo(held->entry);
  delete held;
}

void COrlendaControllerR16::ReleaseProcessInfo(void* entry) { ReleaseHostProcessInfo(entry); }
bool COrlendaControllerR16::UpdateProcessInfo(uint64_t, void*) { return false; }
void* COrlendaControllerR16::AcquireProcessInfo(uint64_t processUid) { return AcquireHostProcessInfo(processUid); }
void COrlendaControllerR16::Housekeep(uint64_t) {}

std::unique_ptr<COrlendaController> MakeController(bool r16) {
  std::unique_ptr<COrlendaController> controller;
  if (r16) {
    controller.reset(new (std::nothrow) COrlendaControllerR16());
  } else {
    controller.reset(new (std::nothrow) COrlendaControllerR15());
  }
  if (controller != nullptr) {
    CoreTrace().Message(kCoreTraceDispatch, Os::kTraceLevelInformation, kTraceControllerStep, "{} made",
                        controller->ClassName());
  }
  return controller;
}

}  // namespace Vexo::Controller
