// Notifications per second through the IOA controller library, loaded by
// file name into the host stand-in as the main job loads it: each iteration
// hands one process-creation notification ("OLEvent" record) to
// CtrlProcessNotification, which builds the event, evaluates it against the
// rule set and sends the reports of matched rules to the host's sink.
// Rule sets: the bundled example's and 1,000 synthetic report rules.
//
// The host's notifications are made outside the measurement, and the
// stand-in's call record (a test aid no host keeps) is off while measuring.
// Beside each figure, BM_EngineAlone evaluates the same event, built once by
// the controller's own code, against the same rule set: the controller's
// cost is the ratio of the two. BM_RequiredHostCalls makes the host calls of
// the notification that matches nothing, alone: with the engine's figure, the
// part of that road no controller can leave out.
#include <benchmark/benchmark.h>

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
#include "ioa/engine/tests/stream_writer.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"
#include "platform/text/text.h"

namespace {

using namespace Vexo;
using Host::Testing::ProcessCreation;
using Ioa::Testing::StreamWriter;

constexpr uint32_t kOrlendaNotification = 0x200014;
constexpr size_t kSyntheticRules = 1000;

std::vector<uint8_t> ExampleRules() {
  std::ifstream stream(std::filesystem::path(VEXO_EXAMPLES_DIR) / "ioa_rules.json", std::ios::binary);
  return Examples::CompileRuleDescription(std::string(std::istreambuf_iterator<char>(stream),
                                                      std::istreambuf_iterator<char>()));
}

// Condition 1: a process is created; condition i + 2: its command line is
// "tool<i> --run"; rule i reports "1&(i+2)".
std::vector<uint8_t> SyntheticRules() {
  StreamWriter stream;
  stream.VersionRecord(1);
  stream.ConditionRecord(1, StreamWriter().Field(0), 0, 0, StreamWriter().Varint(0));
  for (size_t i = 0; i < kSyntheticRules; ++i) {
    const std::u16string commandLine = u"tool" + Text::Utf8ToUtf16(std::to_string(i)) + u" --run";
    stream.ConditionRecord(static_cast<uint32_t>(i + 2), StreamWriter().Field(1), 0, 4,
                           StreamWriter().WString(commandLine));
  }
  for (size_t i = 0; i < kSyntheticRules; ++i) {
    Ioa::Testing::TestRuleId id = Ioa::Testing::MakeRuleId(static_cast<uint8_t>(i));
    id[1] = static_cast<uint8_t>(i >> 8);
    stream.RuleRecord("1&" + std::to_string(i + 2), Ioa::Testing::WriteReportAction(id, {StreamWriter().Field(1)}));
  }
  stream.EndRecord();
  return stream.Bytes();
}

// The acting processes of the benchmark's notifications run on the machine,
// under a user of it, as they do when the host reports them.
Os::SimMachineScope InstallMachine() {
  constexpr char16_t kUser[] = u"S-1-5-21-1-2-3-1001";
  return Os::SimMachineBuilder()
      .User(kUser, u"alice", u"PC")
      .Process({.id = 1500, .parentId = 1000, .imagePath = u"C:\\Windows\\explorer.exe", .userSid = kUser})
      .Process(
          {.id = 2000, .parentId = 1500, .imagePath = u"C:\\Program Files\\DocWriter\\docwriter.exe", .userSid = kUser})
      .Install();
}

constexpr size_t kNotificationBatch = 512;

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

// The controller loaded, started and holding a rule set, on a simulated
// machine with a manual clock.
class RunningController : public Bench::RunningIoaController {
 public:
  explicit RunningController(const std::vector<uint8_t>& rules) : RunningIoaController(rules, InstallMachine) {}
  using RunningIoaController::Running;

  bool Running(benchmark::State& state) const {
    if (!Running()) state.SkipWithError(("the controller does not run: " + Error()).c_str());
    return Running();
  }

  // Runs the benchmark loop over notifications of the record, made in
  // batches outside the measurement.
  void Measure(benchmark::State& state, const Host::Testing::OLEventWriter& record) {
    const std::shared_ptr<Host::CallLog> log = HostStandIn().SharedLog();
    std::vector<VexoPtr<Host::NotificationObject>> batch;
    RefillNotifications(batch, record, log);
    log->SetRecording(false);
    size_t reports = 0;
    size_t next = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(Library()->CtrlProcessNotification(batch[next].get()));
      if (++next == kNotificationBatch) {
        // The host's records of reports grow with every match: empty them
        // with the batch, outside the measurement.
        state.PauseTiming();
        reports += HostStandIn().Reports().ReportCount();
        HostStandIn().Reports().Clear();
        RefillNotifications(batch, record, log);
        next = 0;
        state.ResumeTiming();
      }
    }
    log->SetRecording(true);
    reports += HostStandIn().Reports().ReportCount();
    state.SetItemsProcessed(state.iterations());
    state.counters["reports_per_notification"] =
        benchmark::Counter(static_cast<double>(reports) / static_cast<double>(state.iterations()));
  }
};

// Arg 1: the editor starts a shell (one report); 0: explorer starts notepad
// (no rule matches).
void BM_ExampleRules(benchmark::State& state) {
  RunningController controller(ExampleRules());
  if (!controller.Running(state)) return;
  const bool matching = state.range(0) != 0;
  controller.Measure(state, matching ? ProcessCreation(2000, u"C:\\Program Files\\DocWriter\\docwriter.exe", 2100,
                                                       u"C:\\Windows\\System32\\cmd.exe", u"cmd.exe /c dir")
                                     : ProcessCreation(1500, u"C:\\Windows\\explorer.exe", 2500,
                                                       u"C:\\Windows\\System32\\notepad.exe", u"notepad.exe"));
}
BENCHMARK(BM_ExampleRules)->ArgName("matching")->Arg(0)->Arg(1);

// Arg 1: the command line is one that one of the 1,000 rules names (one
// report); 0: none names it.
void BM_ThousandRules(benchmark::State& state) {
  RunningController controller(SyntheticRules());
  if (!controller.Running(state)) return;
  const bool matching = state.range(0) != 0;
  controller.Measure(state, ProcessCreation(1500, u"C:\\Windows\\explorer.exe", 2500, u"C:\\Tools\\tool.exe",
                                            matching ? u"tool500 --run" : u"tool --run"));
}
BENCHMARK(BM_ThousandRules)->ArgName("matching")->Arg(0)->Arg(1);

// The comparator: the rule set of the argument's benchmark evaluating the
// same event, built once from the notification by the controller's event
// code and the stand-in host's canonizer. Arg 0/1: the example's rules, not
// matching / matching; 2/3: the 1,000 rules, not matching / matching.
void BM_EngineAlone(benchmark::State& state) {
  const bool example = state.range(0) < 2;
  const bool matching = state.range(0) % 2 != 0;
  Os::ScopedManualClock clock;
  Os::SimMachineScope machine(InstallMachine());
  Host::StandInHost host;
  const Host::Testing::OLEventWriter record =
      example ? (matching ? ProcessCreation(2000, u"C:\\Program Files\\DocWriter\\docwriter.exe", 2100,
                                            u"C:\\Windows\\System32\\cmd.exe", u"cmd.exe /c dir")
                          : ProcessCreation(1500, u"C:\\Windows\\explorer.exe", 2500,
                                            u"C:\\Windows\\System32\\notepad.exe", u"notepad.exe"))
              : ProcessCreation(1500, u"C:\\Windows\\explorer.exe", 2500, u"C:\\Tools\\tool.exe",
                                matching ? u"tool500 --run" : u"tool --run");
  const std::vector<uint8_t> rules = example ? ExampleRules() : SyntheticRules();

  IoaController::EngineServices services;
  auto ruleSet = VexoPtr<Ioa::CSystem>::Adopt(new Ioa::CSystem(&services));
  if (!ruleSet->LoadSignatures(rules.data(), rules.size())) {
    state.SkipWithError("the rule set does not compile");
    return;
  }
  ruleSet->ApplyRuleSwitches({}, 1);
  const IoaController::EventEnvironment environment;
  const IoaController::EventFactoryMap factories = IoaController::EventFactoryMap::Build(false, false, nullptr);
  VexoPtr<Host::NotificationObject> notification = Host::NotificationObject::Make(kOrlendaNotification);
  notification->SetBytes(u"OLEvent", record.Bytes());
  const VexoPtr<IoaController::CEventBase> event =
      IoaController::CreateEventFromNotification(notification.get(), &host.Canonizer(), factories, environment);
  if (event == nullptr) {
    state.SkipWithError("no event");
    return;
  }
  event->SetEventTime(1'700'000'000'000'000'000ull);
  size_t reports = 0;
  std::vector<Ioa::MatchReport> matched;
  for (auto _ : state) {
    matched.clear();
    ruleSet->Evaluate(*event, matched);
    reports += matched.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reports_per_notification"] =
      benchmark::Counter(static_cast<double>(reports) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EngineAlone)->ArgName("rules_matching")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// What no controller can leave out: the host calls one process creation that
// matches no rule needs, made directly on the stand-in host in the
// controller's order and on the same kind of notification (the notification
// object and its data interface, the code and event id, the "OLEvent" record
// read and given back, the transaction flag, the canonical texts of the two
// images, the one-time answer, the event time). Beside BM_EngineAlone/0, it
// is the part of BM_ExampleRules/0 that the event's evaluation and the host
// protocol take before any of the controller's own work.
void BM_RequiredHostCalls(benchmark::State& state) {
  Os::ScopedManualClock clock;
  Os::SimMachineScope machine(InstallMachine());
  Host::StandInHost host;
  const Host::Testing::OLEventWriter record =
      ProcessCreation(1500, u"C:\\Windows\\explorer.exe", 2500, u"C:\\Windows\\System32\\notepad.exe", u"notepad.exe");
  const std::u16string paths[] = {u"C:\\Windows\\explorer.exe", u"C:\\Windows\\System32\\notepad.exe"};
  const std::shared_ptr<Host::CallLog> log = host.SharedLog();
  std::vector<VexoPtr<Host::NotificationObject>> batch;
  RefillNotifications(batch, record, log);
  log->SetRecording(false);
  NotificationObjectService& objects = host.Objects();
  PathCanonizer& canonizer = host.Canonizer();
  HostTimeService& time = host.Time();
  size_t next = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    HostNotification* notification = batch[next].get();
    VexoPtr<HostNotification> data;
    {
      const auto object = VexoPtr<IVexoInterface>::Adopt(objects.ObjectOfNotification(notification));
      if (object != nullptr) data.QueryFrom(object.get());
    }
    sink += data->GetCode() + data->GetEventId();
    HostValueField value{kHostValueUnset, 0, nullptr};
    if (data->GetValue(u"OLEvent", &value) == VEXO_OK) {
      sink += value.size;
      data->FreeValue(&value);
    }
    uint8_t transaction = 0;
    uint32_t size = sizeof(transaction);
    data->ReadFixedValue(u"InterceptionTxF", &transaction, &size);
    for (const std::u16string& path : paths) {
      const auto answer = VexoPtr<CanonizerText>::Adopt(canonizer.Canonicalize(path.c_str(), nullptr));
      if (answer != nullptr) sink += Text::UnitCount(answer->GetText());
    }
    uint8_t yes = 1;
    const HostValueField answer{kHostValueBool, 1, &yes};
    data->SetValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT", &answer);
    sink += data->GetCode();
    uint64_t eventTime = 0;
    uint64_t fileTime = 0;
    uint32_t status = 0;
    time.GetEventTimeBase(data.get(), &eventTime, &fileTime, &status);
    sink += eventTime + fileTime;
    if (++next == kNotificationBatch) {
      state.PauseTiming();
      RefillNotifications(batch, record, log);
      next = 0;
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(sink);
  log->SetRecording(true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequiredHostCalls);

}  // namespace
