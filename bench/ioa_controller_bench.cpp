// Notifications per second through the IOA controller library, loaded by
// file name into the host stand-in as the main job loads it: each iteration
// hands one process-creation notification ("OLEvent" record) to
// CtrlProcessNotification, which builds the event, evaluates it against the
// rule set and sends the reports of matched rules to the host's sink.
// Rule sets: the bundled example's and 1,000 synthetic report rules.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "examples/tools/rule_description.h"
#include "host/deliverable_loader.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "hostapi/signature_update.h"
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
  return Examples::CompileRuleDescription(
      std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()));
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
    stream.RuleRecord("1&" + std::to_string(i + 2),
                      Ioa::Testing::WriteReportAction(id, {StreamWriter().Field(1)}));
  }
  stream.EndRecord();
  return stream.Bytes();
}

// The controller loaded, started and holding a rule set, on a simulated
// machine with a manual clock.
class RunningController {
 public:
  explicit RunningController(const std::vector<uint8_t>& rules) {
    const std::string path = (std::filesystem::path(VEXO_LIBRARY_DIR) / kIoaControllerLibraryName).string();
    m_library = Host::IoaControllerLibrary::Load(path, &m_error);
    if (m_library == nullptr) return;
    m_clock = std::make_unique<Os::ScopedManualClock>();
    m_machine = std::make_unique<Os::SimMachineScope>(Os::SimMachineBuilder().Install());
    m_host = std::make_unique<Host::StandInHost>();
    m_host->Config().SetBool(0, 0x01016002, true);
    m_host->Config().SetText(0, 0x01012001, u"CUSTOMER-0001");
    m_host->Config().SetBool(0, 0x04009079, true);  // the rule switch: report rules report
    if ((*m_library)->CtrlInitialize(m_host->Interface(), static_cast<IConfigTransport*>(&m_host->Config())) != 0) {
      m_error = "CtrlInitialize failed";
      return;
    }
    (*m_library)->CtrlOnServiceInitEnd();
    const HostValueField data = MakeSignatureData(rules.data(), static_cast<uint32_t>(rules.size()));
    (*m_library)->CtrlUpdateSigFile(kSignatureKindIoaRules, &data);
    m_running = true;
  }

  ~RunningController() {
    if (m_running) {
      (*m_library)->CtrlOnServicePreStop();
      (*m_library)->CtrlFinalize();
    }
    // The host lets go of the library's objects before the library unloads.
    m_host.reset();
    m_machine.reset();
    m_clock.reset();
  }

  bool Running(benchmark::State& state) const {
    if (!m_running) state.SkipWithError(("the controller does not run: " + m_error).c_str());
    return m_running;
  }

  // Runs the benchmark loop over one notification of the record.
  void Measure(benchmark::State& state, const Host::Testing::OLEventWriter& record) {
    const std::shared_ptr<Host::CallLog> log = m_host->SharedLog();
    size_t reports = 0;
    size_t sinceCleared = 0;
    for (auto _ : state) {
      VexoPtr<Host::NotificationObject> notification = Host::NotificationObject::Make(kOrlendaNotification, log);
      notification->SetBytes(u"OLEvent", record.Bytes());
      benchmark::DoNotOptimize((*m_library)->CtrlProcessNotification(notification.get()));
      // The host's records grow with every call: empty them now and then,
      // outside the measurement.
      if (++sinceCleared == 1024) {
        state.PauseTiming();
        reports += m_host->Reports().ReportCount();
        m_host->Reports().Clear();
        m_host->Log().Clear();
        sinceCleared = 0;
        state.ResumeTiming();
      }
    }
    reports += m_host->Reports().ReportCount();
    state.SetItemsProcessed(state.iterations());
    state.counters["reports_per_notification"] =
        benchmark::Counter(static_cast<double>(reports) / static_cast<double>(state.iterations()));
  }

 private:
  std::unique_ptr<Host::IoaControllerLibrary> m_library;  // unloaded last
  std::unique_ptr<Os::ScopedManualClock> m_clock;
  std::unique_ptr<Os::SimMachineScope> m_machine;
  std::unique_ptr<Host::StandInHost> m_host;
  std::string m_error;
  bool m_running = false;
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

}  // namespace
