// The data-control manager's initial content scan on its worker thread: the
// scan of the local roots, its completion, a stop while the worker waits
// (also when the host never reports the scan ended), the queue gates, the
// report of the host's analysis going down, the warm-up done once, and the
// settings the configuration read applies.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "controller/rules/data_control_manager.h"
#include "controller/util/common/queue_gates.h"
#include "host/config_service.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"
#include "managers/derived_config.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

// The host side of the scan, scripted: a submitted scan runs until the test
// ends it; a cancel is accepted and the status reads `statusAfterCancel`.
class ScanPort final : public DataControlManagerPort {
 public:
  // Installs itself as the port the manager calls and keeps the one it displaced for the
  // destructor to put back. Copying is deleted because a copy would put the same previous port
  // back a second time.
  ScanPort() { m_previous = InstallDataControlManagerPort(this); }
  ~ScanPort() override { InstallDataControlManagerPort(m_previous); }
  ScanPort(const ScanPort&) = delete;
  ScanPort& operator=(const ScanPort&) = delete;

  // Every gate request is appended in order under the lock; the worker calls this from its own
  // thread while tests read the list through Gates().
  void SetQueueGate(DataControlQueue queue, bool hold, bool (*test)()) override {
    std::lock_guard lock(m_lock);
    gates.push_back({queue, hold, test});
  }
  // Tests set `stopping` to make the manager see a controller that is stopping; the stop test uses
  // it to check that the gate stays held.
  bool ControllerStopping() override { return stopping.load(); }
  void WriteReportText(std::u16string_view text) override {
    std::lock_guard lock(m_lock);
    reports.emplace_back(text);
  }
  bool AnalysisAvailable() override { return true; }
  // Counts calls and keeps the text, and always returns 0x80000000, which the warm-up test reads
  // as a failed request.
  uint32_t WarmUpAnalysis(std::u16string_view text) override {
    warmUpText = std::u16string(text);
    ++warmUps;
    return 0x80000000;
  }
  // The roots are stored under the lock before `submitted` is set, so a test that sees `submitted`
  // and then calls Roots() gets the submitted roots.
  bool SubmitContentScan(const std::vector<std::u16string>& given, CDataControlMngr& /*manager*/) override {
    {
      std::lock_guard lock(m_lock);
      roots = given;
    }
    submissions.fetch_add(1);
    submitted.store(true);
    return true;
  }
  // The masks are written in decimal, which is why the table's expected calls read
  // "ClearDataControlRecordFlags 0 4194304".
  void ClearDataControlRecordFlags(uint32_t maskLow, uint32_t maskHigh) override {
    Record("ClearDataControlRecordFlags " + std::to_string(maskLow) + " " + std::to_string(maskHigh));
  }
  void ClearDataControlRecords() override { Record("ClearDataControlRecords"); }
  void EmptyDataControlQueues() override { Record("EmptyDataControlQueues"); }
  void AgentCheckState() override { Record("AgentCheckState"); }
  void Record(std::string call) {
    std::lock_guard lock(m_lock);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_lock);
    return calls;
  }
  // A cancel only sets the flag; from then on ContentScanStatus reports `statusAfterCancel`
  // instead of `statusAtEnd`.
  bool CancelContentScan() override {
    cancelled.store(true);
    return true;
  }
  // Tests that store 1 in statusAfterCancel keep the worker polling a cancelled scan that never
  // reaches an end status.
  bool ContentScanStatus(uint32_t* status) override {
    *status = cancelled.load() ? statusAfterCancel.load() : statusAtEnd.load();
    return true;
  }
  void ReleaseContentScan() override { released.store(true); }

  struct Gate {
    DataControlQueue queue;
    bool hold;
    bool (*test)();
  };
  std::vector<Gate> Gates() {
    std::lock_guard lock(m_lock);
    return gates;
  }
  std::vector<std::u16string> Roots() {
    std::lock_guard lock(m_lock);
    return roots;
  }

  std::atomic<bool> stopping{false};
  std::atomic<bool> submitted{false};
  std::atomic<int> submissions{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> released{false};
  std::atomic<uint32_t> statusAfterCancel{4};
  std::atomic<uint32_t> statusAtEnd{2};
  std::vector<std::u16string> reports;
  std::u16string warmUpText;
  int warmUps = 0;

 private:
  std::mutex m_lock;
  std::vector<Gate> gates;
  std::vector<std::u16string> roots;
  std::vector<std::string> calls;
  DataControlManagerPort* m_previous = nullptr;
};

// Same read as in the manager test: a failed read counts as off.
bool WorkerItemOn(IConfigurable* store, uint32_t item) {
  bool value = false;
  return GetConfigBoolValue(store, 0, item, &value) == 0 && value;
}

class DataControlWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The initial scan is wanted: scan switch and full scan on.
    service->SetBool(0, 0x0101202B, true);
    service->SetBool(0, 0x0101203E, true);
  }
  // Each store in these tests is the service viewed as IConfigurable through IConfigTransport.
  IConfigurable* Store() { return static_cast<IConfigTransport*>(service.get()); }
  // Starts the worker and waits until its scan is submitted.
  void StartScan(CDataControlMngr& manager) {
    manager.StartDataControlWorker();
    // An ASSERT in this helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(manager.IsWorkerStarted());
    while (!port.submitted.load()) std::this_thread::yield();
  }
  // Spins instead of joining, because the worker ends by itself once the scan is over; callers
  // still join afterwards.
  void AwaitWorkerEnd(CDataControlMngr& manager) {
    while (manager.IsWorkerStarted()) std::this_thread::yield();
  }

  // The code under test waits on this manual clock, so its one-second polls and its 8 s limit move
  // only when a test calls Advance.
  Os::ScopedManualClock clock;
  Os::SimMachineScope machine = Os::SimMachineBuilder()
                                    .Drive(u'C', Os::DRIVE_FIXED)
                                    .Drive(u'D', Os::DRIVE_CDROM)
                                    .Drive(u'E', Os::DRIVE_REMOVABLE)
                                    .NetworkDrive(u'Z', u"\\\\server\\share")
                                    .Install();
  VexoPtr<Host::ConfigService> service = Host::ConfigService::Create(nullptr);
  // Declared last, so it is destroyed first, after any manager built in a test body is already
  // gone, and before the clock and service.
  ScanPort port;
};

// A state of 1 before the start means a scan is due. After the host reports the scan ended, the
// worker records state 2, writes item 0x01012025 on, releases the scan, and sends a gate request
// with hold false.
TEST_F(DataControlWorkerTest, ACompletedScanOfTheLocalRootsIsPublished) {
  CDataControlMngr manager(Store());
  EXPECT_EQ(manager.ComputeDataControlState(), 1u);
  StartScan(manager);
  EXPECT_EQ(port.Roots(), (std::vector<std::u16string>{u"C:\\", u"E:\\"}));
  // The uncached queue is held while the worker runs, by the gate.
  const std::vector<ScanPort::Gate> held = port.Gates();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].queue, DataControlQueue::Uncached);
  EXPECT_TRUE(held[0].hold);
  // The held gate's test function answers true while the worker is running; after the worker ends,
  // DataControlQueueGate() reads false.
  EXPECT_TRUE(held[0].test());
  // Stands for the host reporting the end; the worker then reads statusAtEnd (2) and finishes by
  // itself.
  manager.OnScanEnded();
  AwaitWorkerEnd(manager);
  manager.JoinDataControlWorker(Os::kInfinite);
  EXPECT_EQ(manager.ScanState(), 2u);
  EXPECT_TRUE(WorkerItemOn(Store(), 0x01012025));
  EXPECT_TRUE(port.released.load());
  EXPECT_FALSE(port.Gates().back().hold);
  EXPECT_FALSE(DataControlQueueGate());
  // A completed scan keeps the state at 0: no second scan.
  EXPECT_EQ(manager.ComputeDataControlState(), 0u);
}

// An infinite wake returns only after the worker has ended. The scan is cancelled, the state is
// back at 0 and 0x01012025 is not written, so a later start would scan again.
TEST_F(DataControlWorkerTest, AStopWhileTheWorkerWaitsCancelsTheScanAndJoins) {
  CDataControlMngr manager(Store());
  StartScan(manager);
  // The stop comes from another thread while the worker waits.
  std::thread stopper([&] { manager.WakeDataControlWorker(Os::kInfinite); });
  stopper.join();
  EXPECT_FALSE(manager.IsWorkerStarted());
  EXPECT_TRUE(port.cancelled.load());
  EXPECT_EQ(manager.ScanState(), 0u);
  EXPECT_FALSE(WorkerItemOn(Store(), 0x01012025));
}

// With status 1 after the cancel, the worker keeps polling. The loop advances one second at a
// time, and only while the worker is blocked on the clock, so the total counts polls. At least
// 8000 ms must pass before the worker gives up.
TEST_F(DataControlWorkerTest, AStopReturnsWhenTheHostNeverEndsTheCancelledScan) {
  port.statusAfterCancel.store(1);  // never finished
  port.stopping.store(true);
  CDataControlMngr manager(Store());
  StartScan(manager);
  // A zero timeout returns without waiting for the worker, which leaves the test to drive the
  // clock.
  manager.WakeDataControlWorker(0);
  // The worker polls once a second; it gives up once 8 s have passed.
  uint64_t advanced = 0;
  while (manager.IsWorkerStarted()) {
    // Advancing only while a waiter is registered makes each one-second step land on a wait the
    // worker is actually in.
    if (clock.Manual().WaiterCount() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock.Advance(1000);
    advanced += 1000;
  }
  EXPECT_GE(advanced, 8000u);
  manager.JoinDataControlWorker(Os::kInfinite);
  EXPECT_EQ(manager.ScanState(), 0u);
  // A stopping controller keeps the queue held.
  EXPECT_TRUE(port.Gates().back().hold);
}

// Destroying the manager while its worker waits must cancel the scan and leave the queue gate
// open.
TEST_F(DataControlWorkerTest, TheManagerGoingAwayStopsAWaitingWorker) {
  auto manager = std::make_unique<CDataControlMngr>(Store());
  StartScan(*manager);
  manager.reset();
  EXPECT_TRUE(port.cancelled.load());
  EXPECT_FALSE(DataControlQueueGate());
}

// ShutdownDataControl from another thread ends the worker, and any later StartDataControlWorker is
// refused. Only the single scan from before the shutdown was ever submitted.
TEST_F(DataControlWorkerTest, TheControllersStopEndsTheWorkerAndNoScanStartsAfterIt) {
  CDataControlMngr manager(Store());
  StartScan(manager);
  // Called from another thread while the worker waits for the scan.
  std::thread stopper([&] { manager.ShutdownDataControl(); });
  stopper.join();
  EXPECT_FALSE(manager.IsWorkerStarted());
  EXPECT_TRUE(port.cancelled.load());
  manager.StartDataControlWorker();
  EXPECT_FALSE(manager.IsWorkerStarted());
  EXPECT_EQ(port.submissions.load(), 1);
}

// Each case sets one item against a store that otherwise wants the scan; neither start path may
// start the worker or submit. `port.submitted` is shared by all cases, so a submission in one case
// would also fail every later case.
TEST_F(DataControlWorkerTest, ItemsRefuseTheScan) {
  struct Case {
    const char* name;
    uint32_t item;
    bool value;
    bool launchOnly;  // the start clears item 0x01012025 first
  };
  const Case cases[] = {
      {"scan switch off", 0x0101202B, false, false},
      {"scan completed before", 0x01012025, true, true},
      {"no scan wanted", 0x03085002, true, false},
      {"not allowed", 0x04002025, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = Host::ConfigService::Create(nullptr);
    fresh->SetBool(0, 0x0101202B, true);
    fresh->SetBool(0, 0x0101203E, true);
    fresh->SetBool(0, c.item, c.value);
    CDataControlMngr manager(static_cast<IConfigTransport*>(fresh.get()));
    if (c.launchOnly) {
      // The "completed before" row uses LaunchDataControlWorker because the start path would first
      // clear 0x01012025, the item this row sets.
      manager.LaunchDataControlWorker();
    } else {
      manager.StartDataControlWorker();
    }
    EXPECT_FALSE(manager.IsWorkerStarted());
    EXPECT_FALSE(port.submitted.load());
  }
}

// The first false reports once and holds both queues, and the repeated false adds nothing. The
// next true reports recovery and releases both queues, which makes four gate requests in all: two
// holds, then two releases.
TEST_F(DataControlWorkerTest, TheAnalysisGoingDownHoldsBothQueuesAndIsReportedOnce) {
  CDataControlMngr manager(Store());
  EXPECT_FALSE(AnalysisDownQueueGate());  // no controller: never held
  manager.OnAnalysisComplete(true);
  manager.OnAnalysisComplete(false);
  manager.OnAnalysisComplete(false);
  EXPECT_FALSE(manager.IsAnalysisWorking());
  manager.OnAnalysisComplete(true);
  EXPECT_EQ(port.reports, (std::vector<std::u16string>{u"plgdlp not working???", u"plgdlp working again!!!"}));
  const std::vector<ScanPort::Gate> gates = port.Gates();
  ASSERT_EQ(gates.size(), 4u);
  EXPECT_TRUE(gates[0].hold && gates[1].hold);
  EXPECT_FALSE(gates[2].hold || gates[3].hold);
}

// The second call returns the first call's result without reaching the port, so the warm-up
// happens once per manager even when it failed. The text passed to it is 69 characters long.
TEST_F(DataControlWorkerTest, TheWarmUpRunsOncePerManager) {
  CDataControlMngr manager(Store());
  EXPECT_EQ(manager.WarmUpConfidentialAnalysis(), 0x80000000u);  // the request failed
  EXPECT_EQ(manager.WarmUpConfidentialAnalysis(), 0x80000000u);  // done before
  EXPECT_EQ(port.warmUps, 1);
  EXPECT_EQ(port.warmUpText.size(), 69u);
}

// Each restart starts a refresh run that spins until its stop flag is set, so two restarts count
// two runs. The shutdown must stop the run that is still spinning before RefreshPort goes out of
// scope.
TEST_F(DataControlWorkerTest, TheMarkRefreshRestartsAndStopsOnItsFlag) {
  struct RefreshPort final : DataControlManagerPort {
    RefreshPort() { previous = InstallDataControlManagerPort(this); }
    ~RefreshPort() override { InstallDataControlManagerPort(previous); }
    void RefreshDataControlMarks(const std::atomic<bool>& stop) override {
      ++runs;
      while (!stop.load()) std::this_thread::yield();
    }
    std::atomic<int> runs{0};
    DataControlManagerPort* previous = nullptr;
  } refresh;
  CDataControlMngr manager(Store());
  manager.RestartMarkRefresh();
  manager.RestartMarkRefresh();
  manager.ShutdownDataControl();
  EXPECT_EQ(refresh.runs.load(), 2);
}

// Data control switched on through its discovery switch; with `scan` the
// initial scan is then running.
void SwitchDataControlOn(Host::ConfigService& service, CDataControlMngr& manager) {
  // In the manager test's table, 0x01012043 alone derives the scan item on. Whether the worker
  // then starts depends on 0x0101203E and 0x04002025.
  service.SetBool(0, 0x01012043, true);
  service.SetBool(0, 0x01012023, true);
  manager.OnDataControlConfigChanged(0x01012023);
}

// Each case switches data control on in a fresh store with its own port and applies one change. It
// sends that item's notice (none when the item is 0) and waits for the configuration threads. It
// then compares the total submissions, whether a cancel happened, and the port calls in order.
TEST_F(DataControlWorkerTest, ConfigurationChangesRunTheirBodiesOnTheirThreads) {
  using Service = Host::ConfigService;
  struct Case {
    const char* name;
    bool fullScanAtStart;     // item 0x0101203E before data control goes on
    bool scanAllowedAtStart;  // item 0x04002025
    void (*change)(Service&);
    uint32_t item;
    int submissions;  // scans submitted in all
    bool cancelled;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"data control on starts the initial scan", true, true, [](Service&) {}, 0, 1, false, {}},
      {"data control off stops the scan and clears everything",
       true,
       true,
       [](Service& service) {
         service.SetBool(0, 0x01012043, false);
         service.SetBool(0, 0x0101202B, false);
         service.SetBool(0, 0x01012023, false);
       },
       0x01012023,
       1,
       true,
       {"EmptyDataControlQueues", "AgentCheckState", "ClearDataControlRecords"}},
      {"full scan off wakes the running scan",
       true,
       true,
       [](Service& service) { service.SetBool(0, 0x0101203E, false); },
       0x0101203E,
       1,
       true,
       {}},
      {"full scan on starts a scan",
       false,
       true,
       [](Service& service) { service.SetBool(0, 0x0101203E, true); },
       0x0101203E,
       1,
       false,
       {}},
      {"the scan allowed at last starts a scan",
       true,
       false,
       [](Service& service) { service.SetBool(0, 0x04002025, true); },
       0x04002025,
       1,
       false,
       {}},
      {"the scan switch again restarts a running scan", true, true, [](Service&) {}, 0x0101202B, 2, true, {}},
      {"the scan switch off stops and clears",
       true,
       true,
       [](Service& service) { service.SetBool(0, 0x0101202B, false); },
       0x0101202B,
       1,
       true,
       {"EmptyDataControlQueues", "AgentCheckState", "ClearDataControlRecords"}},
      {"the scan switch off with the host's marks only wakes",
       true,
       true,
       [](Service& service) {
         // With 0x03085007 turned on along with the scan switch going off, the change only wakes
         // the scan; no queues are emptied and no records cleared.
         service.SetBool(0, 0x0101202B, false);
         service.SetBool(0, 0x03085007, true);
       },
       0x0101202B,
       1,
       true,
       {}},
      {"discovery off clears the second-analysis marks",
       false,
       true,
       [](Service& service) { service.SetBool(0, 0x01012043, false); },
       0x01012043,
       0,
       false,
       {"ClearDataControlRecordFlags 0 4194304", "AgentCheckState"}},
      {"the host's mark switch off clears them too",
       false,
       true,
       [](Service& service) { service.SetBool(0, 0x03085007, false); },
       0x03085007,
       0,
       false,
       {"ClearDataControlRecordFlags 0 4194304", "AgentCheckState"}},
      {"a content switch keeps the marks",
       false,
       true,
       [](Service& service) {
         // With 0x01012045 on, 0x03085007 going off clears no flags, unlike the row before it.
         service.SetBool(0, 0x01012045, true);
         service.SetBool(0, 0x03085007, false);
       },
       0x03085007,
       0,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed over the fixture's port for this case only; it is destroyed after the manager and
    // service declared below it, and then puts the fixture's port back.
    ScanPort scans;
    auto fresh = Service::Create(nullptr);
    fresh->SetBool(0, 0x0101203E, c.fullScanAtStart);
    fresh->SetBool(0, 0x04002025, c.scanAllowedAtStart);
    CDataControlMngr manager(static_cast<IConfigTransport*>(fresh.get()));
    SwitchDataControlOn(*fresh, manager);
    ASSERT_TRUE(manager.IsDataControlOn());
    // The switch-on starts the worker only when both start items are true; the other rows begin
    // with no scan.
    ASSERT_EQ(manager.IsWorkerStarted(), c.fullScanAtStart && c.scanAllowedAtStart);
    while (manager.IsWorkerStarted() && scans.submissions.load() == 0) std::this_thread::yield();
    c.change(*fresh);
    if (c.item != 0) manager.OnDataControlConfigChanged(c.item);
    // The change's bodies run on their own threads; the checks below wait for them first.
    manager.AwaitConfigurationThreads();
    while (manager.IsWorkerStarted() && scans.submissions.load() < c.submissions) std::this_thread::yield();
    // A wake is not waited for: the worker cancels on its own thread.
    while (c.cancelled && !scans.cancelled.load()) std::this_thread::yield();
    EXPECT_EQ(scans.submissions.load(), c.submissions);
    EXPECT_EQ(scans.cancelled.load(), c.cancelled);
    EXPECT_EQ(scans.Calls(), c.calls);
  }
}

// The restart notice makes a configuration thread wait for the worker, which polls a cancelled
// scan that stays at status 1. Destroying the manager on another thread must end both of them. The
// loop drives the clock a second at a time until the destruction returns, and no second scan may
// be submitted.
TEST_F(DataControlWorkerTest, TheManagerGoingAwayEndsAConfigurationThreadWaitingForTheWorker) {
  port.statusAfterCancel.store(1);  // the host never ends the cancelled scan
  auto manager = std::make_unique<CDataControlMngr>(Store());
  SwitchDataControlOn(*service, *manager);
  while (port.submissions.load() == 0) std::this_thread::yield();
  // The restart body waits for the worker, which polls the cancelled scan.
  manager->OnDataControlConfigChanged(0x0101202B);
  while (!port.cancelled.load()) std::this_thread::yield();
  std::atomic<bool> gone{false};
  std::thread destroyer([&] {
    manager.reset();
    gone.store(true);
  });
  // The going manager gives the scan up after 8 s of polling; no scan is
  // submitted again.
  while (!gone.load()) {
    if (clock.Manual().WaiterCount() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock.Advance(1000);
  }
  destroyer.join();
  EXPECT_EQ(port.submissions.load(), 1);
  EXPECT_FALSE(DataControlQueueGate());
}

// The controller's side of the settings: the configuration object handed to
// its initialisation (the manager's store here) and the filter variables the
// settings publish.
class DataControlSettingsHooks final : public ControllerCoreHooks, public ControllerUtilityHooks {
 public:
  // Passes itself as the first and fourth entries of the hook set, leaves the two middle ones
  // null, and puts the previous set back when destroyed.
  explicit DataControlSettingsHooks(IConfigurable* configuration) : m_configuration(configuration) {
    m_previous = InstallControllerHooks({this, nullptr, nullptr, this});
  }
  ~DataControlSettingsHooks() override { InstallControllerHooks(m_previous); }
  DataControlSettingsHooks(const DataControlSettingsHooks&) = delete;
  DataControlSettingsHooks& operator=(const DataControlSettingsHooks&) = delete;

  // The settings read their configuration through this, so they see the same store as the manager.
  VexoPtr<IConfigurable> GetInitConfigurationObject() override { return VexoPtr<IConfigurable>(m_configuration); }
  void ClearFilterVariable(std::u16string_view name, uint32_t /*type*/) override {
    filterCalls.push_back(u"clear " + std::u16string(name));
  }
  // Records each call as "set NAME" followed by its items; a call with an empty list records just
  // "set IC_EXTENSIONS".
  void SetFilterVariableExtensions(std::u16string_view name, const std::vector<std::u16string>& items) override {
    std::u16string call = u"set " + std::u16string(name);
    for (const std::u16string& item : items) call += u" " + item;
    filterCalls.push_back(call);
  }

  std::vector<std::u16string> filterCalls;

 private:
  IConfigurable* m_configuration;
  ControllerHookSet m_previous;
};

TEST_F(DataControlWorkerTest, TheConfigurationReadAppliesTheSettingsOnlyWhenTheGroupsChanged) {
  DataControlSettingsHooks hooks(Store());
  for (uint32_t item = 0x01012042; item <= 0x01012046; ++item) service->SetBool(0, item, false);
  service->SetBool(0, 0x01012023, true);
  service->SetTextList(0, 0x01012026, {u"doc", u"pdf"});
  service->SetTextList(0, 0x0101202A, {u"xls"});
  // The remembered groups start from a known decision: both off.
  ApplyDataControlSettings(true, true);
  // Drops the calls made by that first application, so only the read's calls are compared.
  hooks.filterCalls.clear();

  // The marks switch alone: the read derives data control on and applies
  // the first group's lists.
  CDataControlMngr manager(Store());
  service->SetBool(0, 0x01012042, true);
  manager.ReadDataControlConfiguration();
  EXPECT_TRUE(WorkerItemOn(Store(), 0x01012023));
  // The read clears IC_EXTENSIONS and then sets it three times: with 0x01012026's list, with
  // 0x0101202A's list, and once with no items.
  EXPECT_EQ(hooks.filterCalls, (std::vector<std::u16string>{u"clear IC_EXTENSIONS", u"set IC_EXTENSIONS doc pdf",
                                                            u"set IC_EXTENSIONS xls", u"set IC_EXTENSIONS"}));

  // Read again with the items unchanged: nothing new is applied.
  manager.ReadDataControlConfiguration();
  // A second read with no items changed applies nothing, so the count stays at 4.
  EXPECT_EQ(hooks.filterCalls.size(), 4u);
}

}  // namespace
}  // namespace Vexo::Controller
