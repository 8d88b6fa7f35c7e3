// CDataControlMngr: the controller's share of data-loss prevention. It turns
// the data-control configuration items into the switches and lists the
// data-control operations read (discovery, marking, the extension, name and
// path lists), keeps the derived items 0x01012023, 0x01012024 and 0x0101202B
// in step with the five feature switches, and answers the configuration
// changes of its items. One instance per library, made at initialisation.
//
// It runs the initial content scan of the local drives on a worker thread
// (holding the uncached data-control queue while the scan runs), holds both
// data-control queues while the host's data-loss-prevention analysis does
// not work, refreshes the marks of the data-control records from the
// agent's marked paths on a thread of its own, and warms the
// confidential-data engine up once. What it reaches outside its layer (the
// controller's queues, the host's analysis service, the record tables, the
// log) goes through DataControlManagerPort.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/util/common/queue_gates.h"
#include "hostapi/configuration.h"
#include "platform/os/clock_event.h"

namespace Vexo::Controller {

// The two data-control queues.
enum class DataControlQueue { Cached, Uncached };

// One file the content scan analysed: its path and its result block, with
// the scan record's version and second-pass flag.
struct ScannedFile {
  std::u16string path;
  std::vector<uint8_t> block;
  uint32_t recordVersion = 2;
  uint8_t secondPass = 0;
};

class CDataControlMngr;

// The manager's reach beyond the rules layer. The controller core installs
// its implementation while it is initialised; without it each default does
// nothing, answers the neutral value written beside it and says in a trace
// that no port is installed.
class DataControlManagerPort {
 public:
  virtual ~DataControlManagerPort() = default;
  // Holds one data-control queue while `test` answers true (hold false:
  // released).
  virtual void SetQueueGate(DataControlQueue queue, bool hold, bool (*test)());
  // Whether the controller is stopping (false).
  virtual bool ControllerStopping();
  // The manager's report as a text line of kind 61 (nothing).
  virtual void WriteReportText(std::u16string_view text);
  // Whether the host's analysis service is there and available (false).
  virtual bool AnalysisAvailable();
  // The warm-up buffer analysis (0x80000104).
  virtual uint32_t WarmUpAnalysis(std::u16string_view text);
  // Submits the content scan of `roots`; the scan reports to `manager`
  // (OnScanEnded, OnScanProgress, OnFileScanned) on the host's threads.
  // False when it was not submitted.
  virtual bool SubmitContentScan(const std::vector<std::u16string>& roots, CDataControlMngr& manager);
  // Asks the running scan to stop: true when accepted (false).
  virtual bool CancelContentScan();
  // The scan's status (false: unreadable); 4 means finished.
  virtual bool ContentScanStatus(uint32_t* status);
  // Lets the scan's request and result go.
  virtual void ReleaseContentScan();
  // One scanned file becomes a data-control operation (nothing).
  virtual void ProcessScannedFile(const ScannedFile& file);
  // The mark refresh: clears the marks of every data-control record (ended
  // early once `stop` is set), then marks the agent's marked paths.
  virtual void RefreshDataControlMarks(const std::atomic<bool>& stop);
  // Clears the flag bits of the masks in every data-control record.
  virtual void ClearDataControlRecordFlags(uint32_t maskLow, uint32_t maskHigh);
  // Deletes every data-control record.
  virtual void ClearDataControlRecords();
  // Discards what both data-control queues hold.
  virtual void EmptyDataControlQueues();
  // Asks the agent's path service for its state.
  virtual void AgentCheckState();
};
DataControlManagerPort* InstallDataControlManagerPort(DataControlManagerPort* port);
DataControlManagerPort& TheDataControlManagerPort();

// The lists the manager keeps, one per item.
inline constexpr uint32_t kDataControlListItems[] = {0x01012026, 0x0101202A, 0x01012041,
                                                     0x0101202F, 0x01012031, 0x01012030};

class CDataControlMngr final : public DataControlGateState {
 public:
  // `store`: the configuration store the items are read from and written
  // to (null: every item reads as false and nothing is written). The
  // manager answers the queue gates while it lives.
  explicit CDataControlMngr(IConfigurable* store);
  // ShutdownDataControl, then the gates answer what they answered before.
  ~CDataControlMngr() override;
  CDataControlMngr(const CDataControlMngr&) = delete;
  CDataControlMngr& operator=(const CDataControlMngr&) = delete;

  // The gates: active while the worker runs; the analysis works until
  // OnAnalysisComplete(false).
  bool IsActive() override { return m_started.load(); }
  bool IsAnalysisWorking() override { return m_pluginWorking.load(); }

  // Re-reads the published scan state and the six lists, derives the
  // switches and applies the data-control settings (the filter's extension
  // lists) when its feature groups changed.
  void ReadDataControlConfiguration();
  // The five feature switches give items 0x01012023 (any), 0x01012024 (any
  // but the scan switch) and 0x0101202B (the scan switch), written only
  // where they differ, and the two switches below.
  void DeriveDataControlSwitches();
  // The change of one configuration item.
  void OnDataControlConfigChanged(uint32_t item);

  // Discovery (marks read): item 0x01012042, 0x01012043 or 0x01012045 on.
  bool IsDiscoveryOn() const { return m_marksRead.load(); }
  // Marking (content): item 0x01012042 or 0x01012045 on.
  bool IsMarkingOn() const { return m_content.load(); }
  // Whether the initial scan's worker runs.
  bool IsWorkerStarted() const { return m_started.load(); }
  uint32_t ScanState() const { return m_scanState.load(); }
  bool IsDataControlOn() const { return m_dataControlOn.load(); }

  // Whether the extension (without its dot) is in the list of `item`,
  // compared without case.
  bool IsExtensionInList(uint32_t item, std::u16string_view extension) const;
  // A copy of the list of `item` (empty for another id).
  std::vector<std::u16string> List(uint32_t item) const;

  // Once per manager: the warm-up analysis of a fixed buffer. 0x80000000
  // when done before, 0x80000104 without an available analysis service,
  // else the request's status.
  uint32_t WarmUpConfidentialAnalysis();
  // 0 nothing to do, 1 the initial scan is wanted, 5 data control without
  // a scan.
  uint32_t ComputeDataControlState();
  // With state 1: item 0x01012025 off and the worker launched.
  void StartDataControlWorker();
  // Launches the worker unless an item refuses it or it runs already.
  void LaunchDataControlWorker();
  // Asks the worker to end; with a non-zero time-out also waits for it.
  void WakeDataControlWorker(uint32_t timeoutMs);
  // Waits up to `timeoutMs` (platform clock) for the worker, then joins it.
  void JoinDataControlWorker(uint32_t timeoutMs);
  // The controller's stop: stops and joins the mark-refresh thread, the
  // configuration threads and the worker (waiting up to 10 s, then telling
  // it to end); no worker starts afterwards.
  void ShutdownDataControl();
  void RestartMarkRefresh();
  // The host's data-loss-prevention analysis works again (true) or not.
  void OnAnalysisComplete(bool working);
  // Item 0x01012025 off and the published scan state 0.
  void ResetDataControlState();
  void SetDataControlScanState(uint32_t state);

  // The scan's reports, on the host's threads.
  void OnScanEnded();
  void OnScanProgress();
  void OnFileScanned(const ScannedFile& file);

  // Waits until every configuration thread started so far has ended.
  void AwaitConfigurationThreads();

 private:
  // The short-lived configuration threads; each runs one body once.
  enum class ConfigurationBody { Start, Restart, ClearMarks, StopAndClear };
  void StartConfigurationThread(ConfigurationBody body);
  void RunConfigurationBody(ConfigurationBody body);
  uint32_t ComputeDataControlStateLocked();
  void OnScanSwitchChanged();
  // After item 0x01012043 (`host` false) or 0x03085007 (`host` true).
  void OnMarkSwitchChanged(bool host);

  bool ReadBool(uint32_t item) const;
  void WriteBool(uint32_t item, bool value, bool apply);
  void ReadDataControlList(uint32_t item);
  std::vector<std::u16string>* ListOf(uint32_t item);
  const std::vector<std::u16string>* ListOf(uint32_t item) const;

  bool ReadBoolDefault(uint32_t item, bool fallback) const;
  void WorkerProc();
  // The cancel of a running scan: polls its status once a second until it
  // ends, or until the controller stops and 8 s have passed.
  void CancelScan();

  IConfigurable* const m_store;
  DataControlGateState* m_previousGate = nullptr;
  // The worker: its thread, and one auto-reset event every report signals
  // (which one is told by the flags).
  std::mutex m_workerLock;
  std::mutex m_joinLock;  // the worker thread's join (taken before the worker lock)
  std::thread m_worker;
  Os::ClockEvent m_workerSignal{Os::ClockEvent::ResetMode::Auto};
  Os::ClockEvent m_workerEnded{Os::ClockEvent::ResetMode::Manual, true};
  std::atomic<bool> m_wakeRequested{false};
  std::atomic<bool> m_scanEnded{false};
  std::atomic<bool> m_pluginWorking{true};
  std::atomic<bool> m_warmedUp{false};
  std::thread m_refresh;
  std::atomic<bool> m_refreshStop{false};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_marksRead{false};
  std::atomic<bool> m_content{false};
  std::atomic<bool> m_dataControlOn{false};
  std::atomic<uint32_t> m_scanState{0};
  // The decisions of the configuration changes, and whether item
  // 0x04002025 was seen on.
  std::mutex m_stateLock;
  bool m_scanAllowedSeen = false;
  // Set when the manager goes: no worker is launched any more and the
  // configuration threads are joined.
  std::atomic<bool> m_stopping{false};
  struct ConfigurationThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex m_configurationLock;
  std::vector<ConfigurationThread> m_configurationThreads;
  mutable std::shared_mutex m_listLock;  // the six lists
  std::vector<std::u16string> m_lists[std::size(kDataControlListItems)];
};

// The library's manager while it lives (null before and after).
CDataControlMngr* TheDataControlManager();
void InstallDataControlManager(CDataControlMngr* manager);

}  // namespace Vexo::Controller
