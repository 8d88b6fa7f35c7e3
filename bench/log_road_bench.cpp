// The log side of the behaviour log road on one thread: process creations
// that were built from their notifications and acted on beforehand (off the
// clock, a batch at a time) are handed to the log, each becoming its kind-1
// line at the agent's log sink: the line's values taken from the operation
// (times, hashes, canonical paths, user), the line composed, the event
// filter, the customer exclusions, the line store, the validation and the
// hand-over.
//
// Comparator in the same run: the same finished lines handed over to the
// sink by the log object as they are (what a line costs the sink alone).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/library_lifecycle.h"
#include "controller/core/library_state.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/operation_log.h"
#include "controller/operations/operation_info.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

constexpr uint32_t kBehaviourCode = 0x200014;
constexpr uint32_t kFileAnalysisKind = 2;
constexpr uint32_t kExplorerId = 1500;
constexpr std::u16string_view kUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr size_t kBatch = 256;

// The library initialised and started with a started agent, on a
// workstation where bob's explorer.exe (known to the host's process
// history) starts whoami.exe; the host's analysis knows both programs as
// good. Once per process: a stopped library refuses calls for good.
class RunningLibrary {
 public:
  RunningLibrary() {
    Host::HistoryProcess explorer;
    explorer.id = kExplorerId;
    explorer.imagePath = u"C:\\Windows\\explorer.exe";
    explorer.userName = u"WS-0107\\bob";
    m_host->History().Add(std::move(explorer));
    m_host->Config().SetBool(0, 0x0400902B, true);  // monitoring on
    m_host->Config().SetText(0, 0x01012001, u"customer-1");
    m_ok = InitializeLibrary(m_host->ControllerInterface(), static_cast<IConfigTransport*>(&m_host->Config())) >= 0;
    if (!m_ok) return;
    OnServiceInitEnd();
    const auto u32 = [](uint32_t value) {
      return std::vector<uint8_t>{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    };
    Host::AnalysisObjectsScript good;
    good.results.push_back(Host::ScriptedAnalysisResult{{{u"DetectionID", u32(0)},
                                                         {u"MWClass", u32(100)},
                                                         {u"ANALYSIS_RESULT_FINALTECH", u32(0)},
                                                         {u"MWType", u32(0)}},
                                                        0});
    for (const char16_t* path : {u"C:\\Windows\\explorer.exe", u"C:\\Windows\\System32\\whoami.exe"}) {
      m_host->AnalysisObjects().Script(kFileAnalysisKind, path, good);
    }
    // A real host keeps no record of the calls it gets.
    m_host->Log().SetRecording(false);
  }
  ~RunningLibrary() {
    if (!m_ok) return;
    m_host->Log().SetRecording(true);
    OnServicePreStop();
    FinalizeLibrary();
  }
  bool Ok() const { return m_ok && ControllerLibrary().controller != nullptr && TheLogObject() != nullptr; }
  const std::shared_ptr<Host::CallLog>& HostCallLog() const { return m_host->SharedLog(); }

 private:
  Os::ScopedManualClock m_clock;
  Os::SimMachineScope m_machine{Os::SimMachineBuilder()
                                    .File(u"C:\\Windows\\explorer.exe", "MZ explorer")
                                    .File(u"C:\\Windows\\System32\\whoami.exe", "MZ whoami")
                                    .User(std::u16string(kUserSid), u"bob", u"WS-0107")
                                    .Process({.id = kExplorerId,
                                              .imagePath = u"C:\\Windows\\explorer.exe",
                                              .sessionId = 1,
                                              .userSid = std::u16string(kUserSid)})
                                    .Install()};
  std::unique_ptr<Host::StandInHost> m_host = std::make_unique<Host::StandInHost>();
  bool m_ok = false;
};

RunningLibrary& Library() {
  static RunningLibrary library;
  return library;
}

// Process creations of explorer.exe, each with its own child, command line
// (with a ';' the line escapes) and event id, so that the line store sees
// distinct lines.
std::vector<VexoPtr<Host::NotificationObject>> ProcessCreations(size_t count) {
  std::vector<VexoPtr<Host::NotificationObject>> notifications;
  for (size_t index = 0; index < count; ++index) {
    const std::string digits = std::to_string(index);
    const std::u16string number(digits.begin(), digits.end());
    auto notification = Host::NotificationObject::Make(kBehaviourCode, Library().HostCallLog());
    notification->SetEventId(1000 + index);
    notification->SetBytes(u"OLEvent", Host::Testing::ProcessCreation(
                                           kExplorerId, u"C:\\Windows\\explorer.exe", 3000 + index,
                                           u"C:\\Windows\\System32\\whoami.exe",
                                           u"whoami.exe /groups /fo csv;" + number)
                                           .Bytes());
    notifications.push_back(notification);
  }
  return notifications;
}

// One batch of operations built and acted on, ready for the log.
void ActBatch(const std::vector<VexoPtr<Host::NotificationObject>>& notifications,
              std::vector<COperationInfoBase*>& batch) {
  for (COperationInfoBase* operation : batch) operation->Release();
  batch.clear();
  for (const auto& notification : notifications) {
    auto* operation = new COperationInfoBase(1, false, true);
    operation->Init(notification.get(), kBehaviourCode);
    operation->Act();
    batch.push_back(operation);
  }
}

void BM_ActedProcessCreationToTheLogSink(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  const auto notifications = ProcessCreations(kBatch);
  std::atomic<uint64_t> lines{0};
  Agent::SetLineObserver([&lines](uint32_t, std::string_view text) {
    if (text.starts_with("1;")) lines.fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<COperationInfoBase*> batch;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      ActBatch(notifications, batch);
      next = 0;
      state.ResumeTiming();
    }
    LogOperation(batch[next++]);
  }
  const uint64_t roadLines = lines.exchange(0);

  // One more batch, off the clock, whose lines the comparator hands over.
  std::vector<std::string> kept;
  Agent::SetLineObserver([&kept](uint32_t, std::string_view text) {
    if (text.starts_with("1;") && text.ends_with('\n')) kept.emplace_back(text.substr(0, text.size() - 1));
  });
  ActBatch(notifications, batch);
  for (COperationInfoBase* operation : batch) LogOperation(operation);
  for (COperationInfoBase* operation : batch) operation->Release();
  batch.clear();
  Agent::SetLineObserver(nullptr);
  if (kept.empty()) {
    state.SkipWithError("no line reached the sink");
    return;
  }

  // The comparator: the kept lines handed over again, as many times as
  // there were operations.
  COrlendaLog* log = TheLogObject();
  const size_t count = state.iterations();
  std::string line;
  const auto start = std::chrono::steady_clock::now();
  for (size_t index = 0; index < count; ++index) {
    line = kept[index % kept.size()];
    log->SendLine(kRecordTypeEvent, line, false, 0);
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  const double sinkNs = spent.count() / static_cast<double>(count);

  state.counters["lines_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lines_per_operation"] = benchmark::Counter(static_cast<double>(roadLines) / count);
  state.counters["sink_ns_per_line"] = benchmark::Counter(sinkNs);
  // Road / sink alone: the road's time per line is only known as a rate
  // here, so the ratio is finished by the reporter's inversion.
  state.counters["road_per_sink"] = benchmark::Counter(
      sinkNs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ActedProcessCreationToTheLogSink)->Iterations(50000);

}  // namespace
