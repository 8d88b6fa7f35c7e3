// DecoyFilesTech: the one protection object of the decoy-files plug-in. To
// the host it is a notification consumer (the decoy notification 0x20003A),
// the plug-in's configuration object 0x04033000 with eight parameters kept in
// the host's store, and a listener of the host's life-cycle events.
//
// Switching parameter 0x04033001 on starts protection: the decoy directory
// list is built, the file filter is configured and switched on, the
// verification worker plants the decoys, and the object registers as a
// consumer. Switching it off stops all that and the worker removes the decoys;
// the host's pre-stop stops protection but leaves the decoys for the next
// start. Start and stop run under the configuration lock and never twice: a
// start while protection runs does nothing, and the consumer is withdrawn
// before the task queues stop, so no notification queues work into a stopped
// queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decoy/decoy_directory_list.h"
#include "decoy/decoy_filter.h"
#include "decoy/decoy_integrity.h"
#include "decoy/decoy_names.h"
#include "decoy/decoy_path_tests.h"
#include "decoy/decoy_parameters.h"
#include "decoy/decoy_planting.h"
#include "decoy/decoy_notification.h"
#include "decoy/decoy_tasks.h"
#include "decoy/evidence_reports.h"
#include "decoy/notification_records.h"
#include "decoy/running_analyses.h"
#include "decoy/task_queue.h"
#include "decoy/verification_worker.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "hostapi/evidence_analysis.h"
#include "hostapi/filter_config_service.h"
#include "hostapi/notification.h"
#include "hostapi/path_list_service.h"
#include "hostapi/process_history_service.h"
#include "hostapi/service_events.h"
#include "monitor/configurable/configurable_impl.h"

namespace Vexo::Decoy {

// Host services held for the notification side of the plug-in (attribution
// and evidence analyses), by their ids.
inline constexpr VexoIID kProcessHistoryServiceIid = Vexo::MakeIid("{17CD9C7C-7535-8ECD-3284-56B8EF373931}");
inline constexpr VexoIID kHostAnalysisServiceIid = Vexo::MakeIid("{0AC21154-468A-8D05-64A7-D480990016D2}");

// The status of the consumer registration and of the filter while off.
inline constexpr uint32_t kNotRegistered = 0x8000010B;
// GetItem of the extensions into a value that is not a list of texts.
inline constexpr uint32_t kWrongValueType = 0x8000040A;

class DecoyFilesTech final : public INotificationConsumer, public IConfigurableImpl, public IVexoServiceEvents {
 public:
  // The object with one reference, built on the host's services (any of
  // them may be missing).
  static VexoPtr<DecoyFilesTech> Create(IVexoInterface* host);

  // --- the root operations, shared by the three bases ---
  void AddRef() override;
  uint32_t Release() override;
  // INotificationConsumer and IVexoServiceEvents.
  uint32_t QueryInterface(VexoIID id, void** out) override;

  // --- INotificationConsumer ---
  uint32_t GetObjectId() override { return kDecoyObjectId; }
  uint32_t RegisterNotifications(IdRegistrar* registrar) override;
  uint32_t QueryConsumerOption(uint32_t option, uint32_t* value) override;
  uint32_t SetConsumerOption(uint32_t option, uint32_t value) override;
  uint32_t OnNotification(HostNotification* notification) override;

  // --- IConfigurable (the rest is the base's) ---
  uint32_t ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) override;
  uint32_t GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) override;

  // --- IVexoServiceEvents ---
  void OnServiceInitEnd() override {}
  void OnServicePreStop() override;

  // --- the guest's life cycle ---
  // Subscribes the configuration and starts protection (verifying what is on
  // disk) when it was left on.
  void Activate();
  // Waits, bounded, for the running evidence analyses.
  void WaitForPendingAnalyses();
  // Withdraws the configuration subscription.
  void Deactivate();

  // --- what the notification side uses (with the names it knows them by) ---
  bool IsDecoyDirectory(std::u16string_view path) const {
    return Decoy::IsDecoyDirectory(path, m_directories.CopyDecoyDirectorySet());
  }
  static bool IsDecoyFile(std::u16string_view path) { return Decoy::IsDecoyFile(path); }
  bool CheckDecoyFileIntegrity(std::u16string_view path, uint32_t tag) {
    return m_integrity.CheckDecoyFileIntegrity(path, tag, m_verboseTrace);
  }
  bool restoreDecoyFile(std::string_view path) { return m_integrity.restoreDecoyFile(path); }
  // Under the planting lock.
  void PlantDecoysInDirectory(std::u16string_view path) {
    std::lock_guard lock(m_plantingLock);
    m_planter.PlantDecoysInDirectory(path);
  }
  bool RefreshFilter() { return m_filter.RefreshFilter(); }

  // --- for the guest and tests ---
  IConfigurable* Configurable() { return this; }
  IVexoServiceEvents* ServiceEvents() { return this; }
  bool ProtectionRunning() const { return m_running; }
  uint32_t ConsumerStatus() const { return m_consumerStatus; }
  uint64_t RateWindowMs() const { return m_rateWindowMs; }
  bool KillFlag() const { return m_killFlag; }
  DecoyDirectories& Directories() { return m_directories; }
  DecoyFilter& Filter() { return m_filter; }
  DecoyIntegrity& Integrity() { return m_integrity; }
  VerificationWorker& Worker() { return m_worker; }
  RunningAnalyses& Analyses() { return m_analyses; }
  RateRecords& Rates() { return m_rateRecords; }
  KillSet& Kills() { return m_killSet; }
  ReportedInterceptions& Reported() { return m_reported; }
  TaskQueue& DirectoryQueue() { return m_directoryQueue; }
  TaskQueue& KillQueue() { return m_killQueue; }

  // --- the notification side ---
  // The decoy notification: the decision, then the offending steps (deny,
  // kill task, evidence analysis) or a directory task.
  void HandleDecoyNotification(HostNotification& notification);
  void HandleDirectoryTask(const std::shared_ptr<AbstractTask>& task);
  void HandleProcessKillTask(const std::shared_ptr<AbstractTask>& task);
  // Asks the host for an evidence analysis of an offending process; returns
  // once it has started (or failed to), never waiting for a verdict.
  void StartEvidenceAnalysis(const std::u16string& imagePath, const std::vector<uint8_t>& record,
                             const std::u16string& commandLine, const std::u16string& targetPath,
                             const std::vector<uint8_t>& remoteAddress, uint32_t interceptionId);
  // What one evidence analysis keeps between its verdicts.
  struct EvidenceAnalysisState {
    std::u16string path;  // the decoy path touched: the report's "Path"
    std::vector<uint8_t> remoteAddress;
    uint32_t interceptionId = 0;
    bool reported = false;  // later verdicts do nothing
  };
  // A verdict of an evidence analysis (null: the result had none) about the
  // analysed item's notification (null: none): the block request for action
  // 6 with an address, then the incident report for action 6 or 3 unless
  // the interception was reported already.
  // Verdicts that come after the guest's stop gave up waiting are dropped.
  void OnEvidenceVerdict(EvidenceAnalysisState& state, const EvidenceVerdict* verdict, IVexoInterface* analysed);
  // The analysis of that id ended: it leaves the running analyses.
  void RemoveEvidenceAnalysis(int32_t id) { m_analyses.Complete(id); }
  // A new notification of this object that the host accepts, or null.
  VexoPtr<HostNotification> CreateHostNotification(uint32_t code, uint32_t flag);

 private:
  explicit DecoyFilesTech(IVexoInterface* host);
  ~DecoyFilesTech() override;

  // Run under the configuration lock.
  void StartProtection(bool plant);
  void StopProtection();
  void React(uint32_t item, IVexoSerializable* value);

  void SetDependentItems(bool on);
  void WriteStartMarkerItem();
  void SendIpUnblockRequest();
  bool RegisterConsumer();
  void PrepareTaskQueues();
  void SendKillReport(const std::u16string& imagePath);
  void KillProcessTree(uint32_t tag, HostProcessObject* process);
  void BuildIpBlockRequest(const std::vector<uint8_t>& address);
  bool BuildEvidenceReport(const EvidenceAnalysisState& state, HostNotification& analysed,
                           const EvidenceVerdict& verdict);
  void RunOffendingSteps(HostNotification& notification, DecoyEvent& event, const std::u16string& offendingPath,
                         const std::u16string& imagePath, const std::u16string& commandLine);

  // Parameters through the configurable (store first, then the defaults).
  std::optional<bool> ReadBool(uint32_t item);
  std::optional<uint32_t> ReadUInt(uint32_t item);
  std::optional<std::vector<std::u16string>> ReadTextList(uint32_t item);
  void WriteExcludedApplications(const std::vector<std::u16string>& list);

  VexoPtr<IVexoInterface> m_host;
  VexoPtr<HostNotificationService> m_notifications;
  VexoPtr<IConfigSubscription> m_subscription;
  VexoPtr<HostFilterConfigService> m_filterService;
  VexoPtr<ProcessHistoryService> m_processHistory;
  VexoPtr<Evidence::IAnalysisService> m_analysis;
  VexoPtr<HostPathListService> m_pathList;

  std::atomic<uint32_t> m_consumerStatus{kNotRegistered};
  std::atomic<bool> m_killFlag{false};
  std::mutex m_configLock;
  std::atomic<bool> m_protectionOn{false};
  std::atomic<bool> m_dependentItemsOn{true};
  std::atomic<uint32_t> m_refCount{1};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_verboseTrace{false};
  std::atomic<uint64_t> m_rateWindowMs{uint64_t{kDefaultRateWindowSeconds} * 1000};

  std::mutex m_plantingLock;
  DecoyDirectories m_directories;
  RunningAnalyses m_analyses;
  DecoyFilter m_filter;
  DecoyPlanter m_planter;
  DecoyIntegrity m_integrity;
  RateRecords m_rateRecords;
  KillSet m_killSet;
  ReportedInterceptions m_reported;
  // The directory queue and the kill queue, each with its thread.
  TaskQueue m_directoryQueue;
  TaskQueue m_killQueue;
  VerificationWorker m_worker;
};

}  // namespace Vexo::Decoy
