// Total throughput of the IOA controller library when the host's
// interception threads call CtrlProcessNotification at the same time. The
// library is loaded by file name into the host stand-in and started as the
// main job does (the synchronous generation: each notification is evaluated
// on the calling thread), holding the bundled example's rule set; every
// thread hands it process creations of processes of its own that match no
// rule. The host's notifications are made outside the measurement and the
// stand-in's call record (a test aid no host keeps) is off.
//
// BM_ControllerThreads/threads:N reports the notifications per second of all
// N threads together (items_per_second over real time); its ratio to the
// one-thread figure is the scaling. BM_EngineThreadsAlone is the comparator
// in the same run: the rule set alone evaluating each thread's event (built
// once by the controller's own event code) from the same numbers of threads,
// the scaling the engine allows the controller.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/running_ioa_controller.h"
#include "examples/tools/rule_description.h"
#include "host/deliverable_loader.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "hostapi/signature_update.h"
#include "ioa/controller/engine_services.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/event_factory.h"
#include "ioa/engine/rule_set.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using Host::Testing::ProcessCreation;

constexpr uint32_t kOrlendaNotification = 0x200014;
constexpr int kMostThreads = 8;
constexpr size_t kNotificationBatch = 512;
constexpr char16_t kUser[] = u"S-1-5-21-1-2-3-1001";
constexpr char16_t kShellImage[] = u"C:\\Windows\\explorer.exe";

std::vector<uint8_t> ExampleRules() {
  std::ifstream stream(std::filesystem::path(VEXO_EXAMPLES_DIR) / "ioa_rules.json", std::ios::binary);
  return Examples::CompileRuleDescription(std::string(std::istreambuf_iterator<char>(stream),
                                                      std::istreambuf_iterator<char>()));
}

// Each thread's acting process: a shell of its own, run by a user of the
// machine.
uint32_t ActingProcess(int thread) { return 1500 + 10 * static_cast<uint32_t>(thread); }

// The process the thread's notification creates.
uint32_t CreatedProcess(int thread) { return 2500 + 10 * static_cast<uint32_t>(thread); }

// The thread's process creation: its shell starts notepad (no rule matches).
Host::Testing::OLEventWriter ThreadRecord(int thread) {
  return ProcessCreation(ActingProcess(thread), kShellImage, CreatedProcess(thread),
                         u"C:\\Windows\\System32\\notepad.exe", u"notepad.exe");
}

Os::SimMachineScope InstallMachine() {
  Os::SimMachineBuilder builder;
  builder.User(kUser, u"alice", u"PC").Process({.id = 1000, .imagePath = u"C:\\Windows\\System32\\winlogon.exe"});
  for (int thread = 0; thread < kMostThreads; ++thread) {
    builder.Process({.id = ActingProcess(thread), .parentId = 1000, .imagePath = kShellImage, .userSid = kUser});
  }
  return builder.Install();
}

// A batch of fresh notifications of the record, made outside the measurement
// (a notification carries the answers written on it).
void RefillNotifications(std::vector<VexoPtr<Host::NotificationObject>>& batch,
                         const Host::Testing::OLEventWriter& record, const std::shared_ptr<Host::CallLog>& log) {
  batch.clear();
  batch.reserve(kNotificationBatch);
  for (size_t i = 0; i < kNotificationBatch; ++i) {
    batch.push_back(Host::NotificationObject::Make(kOrlendaNotification, log));
    batch.back()->SetBytes(u"OLEvent", record.Bytes());
  }
}

// What the threads of one run share: made by thread 0 before the timed loop
// (whose start is a barrier of all the run's threads) and dropped by the
// last thread to leave, since the others may still be ending their part.
template <typename Shared>
class SharedByThreads {
 public:
  // Thread 0 makes the shared part; the others find it once the loop runs.
  template <typename Make>
  void Enter(const benchmark::State& state, Make make) {
    if (state.thread_index() != 0) return;
    m_shared = make();
    m_remaining.store(state.threads());
  }
  Shared& Get() { return *m_shared; }
  void Leave() {
    if (m_remaining.fetch_sub(1) == 1) m_shared.reset();
  }

 private:
  std::unique_ptr<Shared> m_shared;
  std::atomic<int> m_remaining{0};
};

// The controller holding the example's rule set; the call record is off
// while it runs (and on again for its stop).
class RunningController : public Bench::RunningIoaController {
 public:
  RunningController() : RunningIoaController(ExampleRules(), InstallMachine) {
    if (Running()) HostStandIn().SharedLog()->SetRecording(false);
  }
  ~RunningController() {
    if (Running()) HostStandIn().SharedLog()->SetRecording(true);
  }
};

SharedByThreads<RunningController> g_controller;

void BM_ControllerThreads(benchmark::State& state) {
  g_controller.Enter(state, [] { return std::make_unique<RunningController>(); });
  const Host::Testing::OLEventWriter record = ThreadRecord(state.thread_index());
  std::vector<VexoPtr<Host::NotificationObject>> batch;
  size_t next = kNotificationBatch;
  bool running = true;
  for (auto _ : state) {
    if (next == kNotificationBatch) {
      state.PauseTiming();
      RunningController& controller = g_controller.Get();
      running = controller.Running();
      if (running) RefillNotifications(batch, record, controller.HostStandIn().SharedLog());
      next = 0;
      state.ResumeTiming();
      if (!running) {
        state.SkipWithError(("the controller does not run: " + controller.Error()).c_str());
        break;
      }
    }
    benchmark::DoNotOptimize(g_controller.Get().Library()->CtrlProcessNotification(batch[next].get()));
    ++next;
  }
  if (running) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
      // Read once all threads are past their loops (the loop's end is a
      // barrier too): no rule matches, so this stays 0.
      state.counters["reports"] = static_cast<double>(g_controller.Get().HostStandIn().Reports().ReportCount());
    }
  }
  batch.clear();
  g_controller.Leave();
}
BENCHMARK(BM_ControllerThreads)->ThreadRange(1, kMostThreads)->UseRealTime();

// The rule set of the controller's benchmark with the host stand-in whose
// canonizer builds the threads' events.
class StandAloneRuleSet {
 public:
  StandAloneRuleSet() : m_machine(InstallMachine()) {
    m_ruleSet = VexoPtr<Ioa::CSystem>::Adopt(new Ioa::CSystem(&m_services));
    const std::vector<uint8_t> rules = ExampleRules();
    m_compiled = m_ruleSet->LoadSignatures(rules.data(), rules.size()).has_value();
    if (m_compiled) m_ruleSet->ApplyRuleSwitches({}, 1);
  }
  ~StandAloneRuleSet() { m_ruleSet = nullptr; }  // before the services it uses

  bool Compiled() const { return m_compiled; }
  Ioa::CSystem& RuleSet() { return *m_ruleSet; }
  Host::StandInHost& HostStandIn() { return m_host; }
  const IoaController::EventFactoryMap& Factories() const { return m_factories; }
  const IoaController::EventEnvironment& Environment() const { return m_environment; }

 private:
  Os::ScopedManualClock m_clock;
  Os::SimMachineScope m_machine;
  Host::StandInHost m_host;
  IoaController::EngineServices m_services;
  IoaController::EventEnvironment m_environment;
  IoaController::EventFactoryMap m_factories = IoaController::EventFactoryMap::Build(false, false, nullptr);
  VexoPtr<Ioa::CSystem> m_ruleSet;
  bool m_compiled = false;
};

SharedByThreads<StandAloneRuleSet> g_ruleSet;

void BM_EngineThreadsAlone(benchmark::State& state) {
  g_ruleSet.Enter(state, [] { return std::make_unique<StandAloneRuleSet>(); });
  const Host::Testing::OLEventWriter record = ThreadRecord(state.thread_index());
  VexoPtr<IoaController::CEventBase> event;
  std::vector<Ioa::MatchReport> matched;
  size_t reports = 0;
  for (auto _ : state) {
    if (event == nullptr) {
      // Built once per thread, when the shared rule set is there.
      state.PauseTiming();
      StandAloneRuleSet& shared = g_ruleSet.Get();
      if (shared.Compiled()) {
        VexoPtr<Host::NotificationObject> notification = Host::NotificationObject::Make(kOrlendaNotification);
        notification->SetBytes(u"OLEvent", record.Bytes());
        event = IoaController::CreateEventFromNotification(notification.get(), &shared.HostStandIn().Canonizer(),
                                                           shared.Factories(), shared.Environment());
        if (event != nullptr) event->SetEventTime(1'700'000'000'000'000'000ull);
      }
      state.ResumeTiming();
      if (event == nullptr) {
        state.SkipWithError("no rule set or no event");
        break;
      }
    }
    matched.clear();
    g_ruleSet.Get().RuleSet().Evaluate(*event, matched);
    reports += matched.size();
  }
  if (event != nullptr) {
    state.SetItemsProcessed(state.iterations());
    state.counters["reports"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgThreads);
  }
  event = nullptr;
  g_ruleSet.Leave();
}
BENCHMARK(BM_EngineThreadsAlone)->ThreadRange(1, kMostThreads)->UseRealTime();

}  // namespace
