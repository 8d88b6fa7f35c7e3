// Notifications per second through the behaviour-monitoring controller's
// notification export on one thread: dispatch by code, the operation built
// and initialised from its "OLEvent" record, routed to "AsyncOpQ", then
// popped and acted on and handed to the log by the same thread (the queue's
// own worker sleeps on a manual clock). Comparator: the same operation
// built, initialised and acted on directly, without dispatch and queue.
//
// The whole road of a process creation, from the notification export's
// dispatch to the kind-1 line the agent's log sink receives, beside the
// machine calls the event needs (counter machine_ns_per_notification; ratio
// road_per_machine): the directory entries of the acting image and of the
// new program, read under the acting user's token (the program in the
// system directory with the redirection switched off), as the two files'
// identities read them; every other answer of the event comes from the
// host or from memory. Also beside the same operations built, acted on and
// handed to the log directly (direct_ns_per_operation). The host calls of the
// same event, made directly, are timed alone by
// BM_RequiredHostCallsOfAProcessCreation.
//
// The log side alone: process creations built and acted on beforehand (off
// the clock, a batch at a time) handed to the log, each becoming its kind-1
// line at the sink (the line's values taken from the operation, the line
// composed, the event filter, the customer exclusions, the line store, the
// validation and the hand-over), beside the same finished lines handed to the
// sink by the log object as they are.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/resident_size.h"
#include "bench/running_behaviour_controller.h"
#include "bench/comparator_timing.h"
#include "bench/directory_entry_read.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/library/library_lifecycle.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/operation_log.h"
#include "controller/operations/operation_info.h"
#include "controller/util/files/account_names.h"
#include "framework/simple_serializable.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "hostapi/configuration.h"
#include "hostapi/host_time_service.h"
#include "hostapi/process_history_service.h"
#include "platform/os/machine.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/manual_clock.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"
#include "platform/os/security.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

using Bench::kBehaviourCode;
using Bench::kExplorerId;
constexpr uint32_t kDeviceControlKind = 58;

// An installed agent's machine (its setup key and the items its host holds
// for the record lines, as on every endpoint) with the programs of the
// process creations below.
Bench::RunningBehaviourController& Library() {
  static Os::SimMachineBuilder machine = [] {
    Os::SimMachineBuilder builder = Bench::WorkstationWithExplorer();
    Bench::WithInstalledAgent(builder).File(u"C:\\Windows\\System32\\whoami.exe", "MZ whoami");
    return builder;
  }();
  static Bench::RunningBehaviourController library(machine, Bench::StageAgentItems);
  return library;
}

VexoPtr<Host::NotificationObject> DeviceControlNotification() {
  auto notification = Host::NotificationObject::Make(kBehaviourCode, Library().HostCallLog());
  notification->SetEventId(1);
  notification->SetBytes(u"OLEvent", Host::Testing::OLEventWriter(kDeviceControlKind, 10001, 2000)
                                         .Text(Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc")
                                         .Bytes());
  return notification;
}

void BM_NotificationThroughDispatchQueueAndAct(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  auto notification = DeviceControlNotification();
  COpQueue* queue = ControllerLibrary().controller->Queue(ControllerQueue::AsyncOp);
  for (auto _ : state) {
    const int32_t status = ProcessNotification(notification.get());
    if (!queue->Tick()) {
      state.SkipWithError(("nothing was queued: status " + std::to_string(status)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotificationThroughDispatchQueueAndAct);

void BM_OperationBuiltAndActedDirectly(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  auto notification = DeviceControlNotification();
  for (auto _ : state) {
    auto* operation = new COperationInfoBase(1, false, true);
    benchmark::DoNotOptimize(operation->Init(notification.get(), kBehaviourCode));
    benchmark::DoNotOptimize(operation->Act());
    operation->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperationBuiltAndActedDirectly);

// Process creations of explorer.exe, each with its own child, command
// line and event id, so that the log store sees distinct lines.
std::vector<VexoPtr<Host::NotificationObject>> ProcessCreations(size_t count) {
  std::vector<VexoPtr<Host::NotificationObject>> notifications;
  for (size_t index = 0; index < count; ++index) {
    const std::string digits = std::to_string(index);
    const std::u16string number(digits.begin(), digits.end());
    auto notification = Host::NotificationObject::Make(kBehaviourCode, Library().HostCallLog());
    notification->SetEventId(1000 + index);
    notification->SetBytes(u"OLEvent",
                           Host::Testing::ProcessCreation(kExplorerId, u"C:\\Windows\\explorer.exe", 3000 + index,
                                                          u"C:\\Windows\\System32\\whoami.exe",
                                                          u"whoami.exe /groups /fo csv;" + number)
                               .Bytes());
    notifications.push_back(notification);
  }
  return notifications;
}

void DrainQueues() { Library().DrainQueues(); }

// The machine calls one process creation of explorer.exe starting whoami.exe
// needs, made directly; timed in stretches between the road's, so that both
// sides see the same load of the machine.
class RequiredMachineCalls {
 public:
  RequiredMachineCalls() : m_token(OpenProcessImpersonationToken(kExplorerId)) {}
  ~RequiredMachineCalls() {
    if (m_token != nullptr) Os::CloseHandle(m_token);
  }
  RequiredMachineCalls(const RequiredMachineCalls&) = delete;
  RequiredMachineCalls& operator=(const RequiredMachineCalls&) = delete;

  // Makes the calls `count` times, adding their CPU time.
  void Run(size_t count) {
    m_nanoseconds +=
        Bench::NanosecondsPerCall(count,
                                  [&] {
                                    m_read = m_token != nullptr &&
                                             Bench::ReadDirectoryEntryDirectly(m_token, m_windows, m_imageName) &&
                                             m_read;
                                    Os::PVOID saved = nullptr;
                                    Os::Wow64DisableWow64FsRedirection(&saved);
                                    m_read =
                                        Bench::ReadDirectoryEntryDirectly(m_token, m_system, m_targetName) && m_read;
                                    Os::Wow64RevertWow64FsRedirection(saved);
                                  }) *
        static_cast<double>(count);
    m_count += count;
  }
  // CPU nanoseconds per notification, or a negative figure when a call failed.
  double NanosecondsPerNotification() const {
    return m_read && m_count != 0 ? m_nanoseconds / static_cast<double>(m_count) : -1;
  }

 private:
  Os::HANDLE m_token;
  std::u16string m_windows = u"\\??\\C:\\Windows";
  std::u16string m_system = u"\\??\\C:\\Windows\\System32";
  std::u16string m_imageName = u"explorer.exe";
  std::u16string m_targetName = u"whoami.exe";
  bool m_read = true;
  double m_nanoseconds = 0;
  size_t m_count = 0;
};

// The sink stand-in keeps the lines it receives for inspection; it forgets
// them after each stretch of notifications (off the clock), so that its room
// is reused as a sink that hands its lines on reuses its buffers, rather
// than growing by every line of the run.
void BM_ProcessCreationToTheLogSink(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  const auto notifications = ProcessCreations(256);
  Library().KnowProgramsAsGood({u"C:\\Windows\\explorer.exe", u"C:\\Windows\\System32\\whoami.exe"});
  std::atomic<uint64_t> lines{0};
  Agent::SetLineObserver([&lines](uint32_t, std::string_view text) {
    if (text.starts_with("1;")) lines.fetch_add(1, std::memory_order_relaxed);
  });
  // The comparator runs as many times as the road, a stretch after each
  // stretch of the road's, off its clock.
  RequiredMachineCalls machine;
  size_t next = 0;
  for (auto _ : state) {
    ProcessNotification(notifications[next].get());
    DrainQueues();
    next = (next + 1) % notifications.size();
    if (next == 0) {
      state.PauseTiming();
      machine.Run(notifications.size());
      Agent::ForgetReceivedLines();
      state.ResumeTiming();
    }
  }
  const uint64_t roadLines = lines.exchange(0);
  const size_t count = state.iterations();
  machine.Run(next);
  const double machineNs = machine.NanosecondsPerNotification();
  if (machineNs < 0) {
    Agent::SetLineObserver(nullptr);
    state.SkipWithError("the comparator's machine calls failed");
    return;
  }

  // The same operations built, acted on and logged directly, as many times.
  const auto start = std::chrono::steady_clock::now();
  for (size_t index = 0; index < count; ++index) {
    auto* operation = new COperationInfoBase(1, false, true);
    operation->Init(notifications[index % notifications.size()].get(), kBehaviourCode);
    operation->Act();
    LogOperation(operation);
    operation->Release();
    if ((index + 1) % notifications.size() == 0) Agent::ForgetReceivedLines();
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  const double directNs = spent.count() / static_cast<double>(count);
  const uint64_t directLines = lines.exchange(0);
  Agent::SetLineObserver(nullptr);

  state.counters["notifications_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lines_per_notification"] = benchmark::Counter(static_cast<double>(roadLines) / count);
  state.counters["machine_ns_per_notification"] = benchmark::Counter(machineNs);
  state.counters["road_per_machine"] = Bench::RatioTo(machineNs);
  state.counters["direct_ns_per_operation"] = benchmark::Counter(directNs);
  state.counters["direct_lines_per_operation"] = benchmark::Counter(static_cast<double>(directLines) / count);
  // Road / direct: the road's time per notification is only known as a rate
  // here, so the ratio is finished by the reporter's inversion.
  state.counters["road_per_direct"] =
      benchmark::Counter(directNs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessCreationToTheLogSink)->Iterations(50000);

// What no controller can leave out beside the machine calls: the host calls
// one process creation of BM_ProcessCreationToTheLogSink makes, made directly
// on the stand-in host in the road's order (the configuration items it reads,
// the "OLEvent" record read and given back, the transaction flag, the event
// stamp's time, the six process look-ups of the history and its look-up by
// the new program's content, the history service asked for once). With
// machine_ns_per_notification of that benchmark and sink_ns_per_line of
// BM_ActedProcessCreationToTheLogSink (the finished line handed to the sink),
// it is the part of the road that the event's required calls take before any
// of the controller's own work.
void BM_RequiredHostCallsOfAProcessCreation(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  const auto notifications = ProcessCreations(256);
  Host::StandInHost& host = Library().Host();
  IConfigTransport& config = host.Config();
  HostTimeService& time = host.Time();
  IVexoInterface* hostInterface = host.ControllerInterface();
  constexpr uint32_t kItemsBeforeRecord[] = {0x0400902B, 0x01012009};
  constexpr uint32_t kItemsAfterLookUps[] = {0x01012011, 0x01012005, 0x01012055, 0x0400972C, 0x01012022};
  const uint8_t md5[16] = {};
  const auto readItem = [&config](uint32_t item) {
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> value(0u);
    return config.GetItem(0, item, value.AsInterface());
  };
  const auto lookUp = [](ProcessHistoryService* history, uint32_t processId) {
    const auto process = VexoPtr<HostProcessObject>::Adopt(history->FindProcess(processId));
    return process != nullptr ? 1u : 0u;
  };
  size_t next = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    HostNotification* notification = notifications[next].get();
    const uint32_t child = 3000 + static_cast<uint32_t>(next);
    sink += readItem(kItemsBeforeRecord[0]) + notification->GetCode();
    HostValueField value{kHostValueUnset, 0, nullptr};
    const bool read = notification->GetValue(u"OLEvent", &value) == VEXO_OK;
    sink += notification->GetEventId() + notification->GetCode() + readItem(kItemsBeforeRecord[1]) +
            notification->GetEventId();
    uint8_t transaction = 0;
    uint32_t size = sizeof(transaction);
    notification->ReadFixedValue(u"InterceptionTxF", &transaction, &size);
    ProcessHistoryService* history = nullptr;
    hostInterface->QueryInterface(ProcessHistoryService::kIid, reinterpret_cast<void**>(&history));
    const auto held = VexoPtr<ProcessHistoryService>::Adopt(history);
    sink += lookUp(history, kExplorerId) + lookUp(history, child);
    uint64_t fileTime = 0;
    uint64_t unixNanoseconds = 0;
    uint32_t source = 0;
    time.ConvertEventStamp(notification->GetEventId(), &fileTime, &unixNanoseconds, &source);
    if (read) notification->FreeValue(&value);
    sink += lookUp(history, kExplorerId) + lookUp(history, child) + lookUp(history, kExplorerId);
    sink += readItem(kItemsAfterLookUps[0]);
    const HostHistoryQueryOptions options{};
    sink += VexoPtr<HostHistoryRecordList>::Adopt(history->RecordsOfHash(md5, &options)) != nullptr;
    sink += readItem(kItemsAfterLookUps[1]) + readItem(kItemsAfterLookUps[2]) + lookUp(history, child) +
            readItem(kItemsAfterLookUps[3]) + readItem(kItemsAfterLookUps[4]) + fileTime;
    next = (next + 1) % notifications.size();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequiredHostCallsOfAProcessCreation);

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
  if (!Library().Ok() || TheLogObject() == nullptr) {
    state.SkipWithError("the library did not start");
    return;
  }
  constexpr size_t kBatch = 256;
  const auto notifications = ProcessCreations(kBatch);
  Library().KnowProgramsAsGood({u"C:\\Windows\\explorer.exe", u"C:\\Windows\\System32\\whoami.exe"});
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
      // As on the whole road: the sink's kept lines go with each batch, so
      // lines land in reused room rather than in fresh pages.
      Agent::ForgetReceivedLines();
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
  std::chrono::duration<double, std::nano> forgetting{0};
  for (size_t index = 0; index < count; ++index) {
    line = kept[index % kept.size()];
    log->SendLine(kRecordTypeEvent, line, false, 0);
    if ((index + 1) % kBatch == 0) {
      // Off the comparator's clock, as the road's forgetting is off its own.
      const auto forgetStart = std::chrono::steady_clock::now();
      Agent::ForgetReceivedLines();
      forgetting += std::chrono::steady_clock::now() - forgetStart;
    }
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start - forgetting;
  const double sinkNs = spent.count() / static_cast<double>(count);

  state.counters["lines_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lines_per_operation"] = benchmark::Counter(static_cast<double>(roadLines) / count);
  state.counters["sink_ns_per_line"] = benchmark::Counter(sinkNs);
  // Road / sink alone: the road's time per line is only known as a rate
  // here, so the ratio is finished by the reporter's inversion.
  state.counters["road_per_sink"] =
      benchmark::Counter(sinkNs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ActedProcessCreationToTheLogSink)->Iterations(50000);

// Resident memory over 1,000,000 process creations through the whole road
// (each with its own child id, command line and event id): the growth per
// notification after a warm-up of 100,000, beside the bytes the sink
// stand-in keeps of the lines it received (their text and a 32-byte entry
// each). What grows beyond the sink's share is held by the controller.
void BM_ResidentGrowthOverAMillionProcessCreations(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  constexpr size_t kWarmUp = 100000;
  constexpr size_t kMeasured = 900000;
  Library().KnowProgramsAsGood({u"C:\\Windows\\explorer.exe", u"C:\\Windows\\System32\\whoami.exe"});
  std::atomic<uint64_t> sinkBytes{0};
  Agent::SetLineObserver([&sinkBytes](uint32_t, std::string_view text) {
    sinkBytes.fetch_add(text.size() + 32, std::memory_order_relaxed);
  });
  const auto run = [](size_t first, size_t count) {
    for (size_t index = first; index < first + count; ++index) {
      const std::string digits = std::to_string(index);
      const std::u16string number(digits.begin(), digits.end());
      auto notification = Host::NotificationObject::Make(kBehaviourCode, Library().HostCallLog());
      notification->SetEventId(2000000 + index);
      notification->SetBytes(u"OLEvent", Host::Testing::ProcessCreation(kExplorerId, u"C:\\Windows\\explorer.exe",
                                                                        static_cast<uint32_t>(4000000 + index * 4),
                                                                        u"C:\\Windows\\System32\\whoami.exe",
                                                                        u"whoami.exe /all;" + number)
                                             .Bytes());
      ProcessNotification(notification.get());
      DrainQueues();
    }
  };
  for (auto _ : state) {
    run(0, kWarmUp);
    sinkBytes.store(0);
    const size_t before = Bench::ResidentBytes();
    run(kWarmUp, kMeasured);
    const size_t after = Bench::ResidentBytes();
    state.counters["resident_growth_bytes_per_notification"] =
        benchmark::Counter((static_cast<double>(after) - static_cast<double>(before)) / kMeasured);
    state.counters["sink_bytes_per_notification"] =
        benchmark::Counter(static_cast<double>(sinkBytes.load()) / kMeasured);
  }
  Agent::SetLineObserver(nullptr);
}
BENCHMARK(BM_ResidentGrowthOverAMillionProcessCreations)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
