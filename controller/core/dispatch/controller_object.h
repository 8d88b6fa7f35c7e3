// The controller object: the one instance every notification handler runs
// on. It makes the process-wide state of the operation records and the six
// named work queues, installs the event registries and the dispatch map when
// the service starts, drains everything in a fixed order when it stops, and
// answers process-information requests the way of its generation.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/core/queues/antivirus_lists.h"
#include "controller/core/records/installer_bookkeeping.h"
#include "controller/core/analysis/user_decisions.h"
#include "controller/core/queues/work_queue.h"
#include "managers/notification_manager.h"

class HostNotification;

namespace Vexo::Controller {

class COperationInfoBase;
class ProcessUidCache;
class PendingOperationsFile;
struct BlockUnknownSettings;
class DeepHardeningConfig;
class NetworkAttackTracker;

enum class ControllerQueue : uint32_t { AsyncOp = 0, SyncOp, AsyncIcCached, AsyncIcUncached };

// Queue sizes and ages.
inline constexpr uint32_t kAsyncOpQueueLimit = 2000;
inline constexpr uint32_t kSyncOpQueueLimit = 2000;
inline constexpr uint32_t kAsyncIcCachedLimit = 200000;
inline constexpr uint32_t kAsyncIcUncachedLimit = 50000;
inline constexpr uint32_t kAsyncIcUncachedMinimumAge = 180;
// ... and 20 rounds of 100 ms for the anti-exploit results.
inline constexpr uint32_t kAntiExploitWaitMs = 2000;

class COrlendaController {
 public:
  COrlendaController();
  virtual ~COrlendaController();
  COrlendaController(const COrlendaController&) = delete;
  COrlendaController& operator=(const COrlendaController&) = delete;

  // Process information of the event side.
  virtual void ReleaseProcessInfo(void* entry) = 0;
  virtual bool UpdateProcessInfo(uint64_t processKey, void* token) = 0;
  virtual void* AcquireProcessInfo(uint64_t processUid) = 0;
  virtual void Housekeep(uint64_t processKey) = 0;
  virtual const char* ClassName() const = 0;

  // Called once, by the first service start: the two mode items, the event
  // registries and the dispatch map.
  void Start();
  // The drain in its fixed order; the queues are gone afterwards.
  void Stop();
  // Waits (no time limit) until the workers of the MD5 list and the pre/post
  // list that the stop gave up on have left; called before the objects their
  // acts reach are freed.
  void AwaitAbandonedListWorkers();
  void OnConfigChanged(uint32_t scope, uint32_t item);
  // The MSI-extension filter variable of the detection settings.
  void PublishMsiCreateExtensions();
  void ClearMsiCreateExtensions();
  bool IsNotificationHashKnown(HostNotification* notification);

  // The queue of `which`, null after the stop.
  COpQueue* Queue(ControllerQueue which) const;
  // The MD5 list and the pre/post list; they live as long as the
  // controller (the stop empties them).
  COpMD5List* Md5List() const { return m_md5List.get(); }
  // The installer bookkeeping (null when memory ran out).
  InstallerBookkeeping* Installers() const { return m_installerRegistry.get(); }
  CPrePosAVList* PrePosList() const { return m_prePosList.get(); }
  bool QueuesStopped() const { return m_queuesStopped.load(); }

  // Operations waiting for the user's answer to an alert (one reference
  // each), by alert id; the reply removes its entry.
  void AddPendingAlert(uint64_t alertId, COperationInfoBase* operation);
  bool RemovePendingAlert(uint64_t alertId);
  size_t PendingAlertCount() const;
  // Operations waiting for an anti-exploit result (one reference each).
  void AddWaitingAntiExploit(uint32_t id, COperationInfoBase* operation);
  bool RemoveWaitingAntiExploit(uint32_t id);
  // Takes the waiting operation of `id` out with the map's reference (null
  // when none waits).
  COperationInfoBase* TakeWaitingAntiExploit(uint32_t id);

  int64_t CreationTime() const { return m_creationTime; }

  // The user-decision cache, the open questions and the interception state
  // of the analysis.
  AnalysisControllerState& AnalysisState() { return m_analysisState; }
  UserDecisionCache& UserDecisions() { return m_analysisState.decisions; }
  AlertQuestionMap& OpenQuestions() { return m_analysisState.openQuestions; }
  // Paths (lower-cased) whose file waits for a reboot, with the status.
  void SetPendingReboot(const std::u16string& lowerPath, uint32_t status);
  bool FindPendingReboot(const std::u16string& lowerPath, uint32_t* status) const;
  bool HasPendingReboots() const;
  // The interception flag and the time it was last set; answers the flag's
  // earlier value.
  bool MarkInterception(int64_t time);
  bool InterceptionFlag() const { return m_analysisState.interceptionFlag.load() != 0; }
  int64_t InterceptionTime() const { return m_analysisState.interceptionTime.load(); }
  // The last state update of the antivirus side (0: none).
  void SetLastStateUpdateTime(int64_t time) { m_analysisState.lastStateUpdateTime.store(time); }
  int64_t LastStateUpdateTime() const { return m_analysisState.lastStateUpdateTime.load(); }

  // The real paths of the trusted canonical paths (item 0x01012014, with
  // the agent's helper modules) and of the trusted targets (item
  // 0x01012015), as read last.
  std::vector<std::u16string> TrustedPaths() const;
  std::vector<std::u16string> TrustedTargets() const;

  // The pid-to-uid cache the log lines and the events resolve process ids
  // with; it lives as long as the controller.
  ProcessUidCache* PidToUidCache() const { return m_pidToUidCache.get(); }

 private:
  // Reads the list of `item` from the configuration store into `list`
  // (under `lock`); a list that cannot be read leaves it as it is.
  // Marks the data-control records of the files named by item 0x03085006
  // as having crashed; names without a record are reported to the log.
  static void CheckCrashFiles();
  static void ReadTrustedList(uint32_t item, bool withAgentModules, std::vector<std::u16string>& list,
                              std::mutex& lock);
  void ReleaseLeftPendingAlerts();
  void CompleteLeftAntiExploits();

  std::mutex m_antiExploitLock;
  std::condition_variable m_antiExploitChanged;
  std::map<uint32_t, COperationInfoBase*> m_waitingAntiExploit;
  mutable std::mutex m_trustedPathLock;
  std::vector<std::u16string> m_trustedPaths;
  mutable std::mutex m_trustedTargetLock;
  std::vector<std::u16string> m_trustedTargets;
  int64_t m_creationTime = 0;
  uint32_t m_ownProcessId = 0;
  AnalysisControllerState m_analysisState;
  mutable std::mutex m_pendingRebootLock;
  std::map<std::u16string, uint32_t> m_pendingReboots;
  // The installer bookkeeping, opened with the controller and closed with it.
  std::unique_ptr<InstallerBookkeeping> m_installerRegistry;

  std::unique_ptr<ProcessUidCache> m_pidToUidCache;
  std::unique_ptr<COpMD5List> m_md5List;
  std::unique_ptr<COpQueue> m_queues[4];
  std::unique_ptr<CPrePosAVList> m_prePosList;
  std::unique_ptr<PendingOperationsFile> m_pendingFileReader;
  // Installed as the process-wide tracker while the controller lives.
  std::shared_ptr<NetworkAttackTracker> m_networkAttack;
  // The policies, installed as the process-wide ones while the controller
  // lives.
  std::unique_ptr<BlockUnknownSettings> m_blockUnknown;
  std::unique_ptr<DeepHardeningConfig> m_deepHardening;
  std::atomic<bool> m_queuesStopped{false};
};

class COrlendaControllerR15 final : public COrlendaController {
 public:
  void ReleaseProcessInfo(void* entry) override;
  bool UpdateProcessInfo(uint64_t processKey, void* token) override;
  void* AcquireProcessInfo(uint64_t processUid) override;
  void Housekeep(uint64_t processKey) override;
  const char* ClassName() const override { return "COrlendaControllerR15"; }
};

class COrlendaControllerR16 final : public COrlendaController {
 public:
  void ReleaseProcessInfo(void* entry) override;
  bool UpdateProcessInfo(uint64_t processKey, void* token) override;
  void* AcquireProcessInfo(uint64_t processUid) override;
  void Housekeep(uint64_t processKey) override;
  const char* ClassName() const override { return "COrlendaControllerR16"; }
};

// The newer generation's process information: the host process-information
// service's entry of a process, as the events read it (its first field the
// user's token, no user text), with the service that handed it out held
// until the entry goes back, so that it goes back there even after the
// stop let the library's reference go. Null without the service or when the
// host knows no token of the process.
void* AcquireHostProcessInfo(uint64_t processId);
void ReleaseHostProcessInfo(void* entry);

// The controller of the chosen generation; null when memory runs out.
std::unique_ptr<COrlendaController> MakeController(bool r16);

}  // namespace Vexo::Controller
