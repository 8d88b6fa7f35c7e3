// The behaviour-monitoring controller's notification export called from many
// threads at once, as the host's interception threads call it.
//
// BM_InterceptionSide: process creations, each thread its own acting
// process (explorer.exe with an id of its own, signed in) starting children
// of its own, through the export: the notification taken, the operation
// built from its "OLEvent" record, routed to its queue ("SyncOpQ") and the
// answer given, from 1, 2, 4 and 8 threads (items_processed: total
// notifications per second of real time). The queues' workers sleep on a
// manual clock; every 64 notifications all threads stop their clocks and
// meet, a thread of their own acts on what is queued and hands it to the log
// (the work a worker would do), so that the queues stay below their warning
// mark and the records of the acted operations go as they would, and then
// all go on. That work is on no thread's clock and runs beside none of the
// timed work: what is timed is the interception side alone (the whole road
// with the workers beside it is the second benchmark). The acting thread is
// never an interception thread, as the queues' workers never are: every run,
// one thread as well as eight, finds what the acts touched and freed in
// another core's cache, as beside real workers. The comparator is the run
// from one thread: the ratio that counts is each run's items_per_second over
// the one-thread run's.
//
// BM_WholeRoadWithTheQueueWorkers: the same notifications from 1, 2, 4 and 8
// threads with the queues' own workers pacing themselves on a clock that
// follows real time (moved a millisecond at a time by a ticker thread): the
// sends' rate (sent_per_second) and the rate at which the kind-1 lines reach
// the agent's sink from the first send to the last line (lines_per_second),
// with the largest count "SyncOpQ" reached (max_queued).
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/running_behaviour_controller.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/library/library_lifecycle.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/queues/work_queue.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "hostapi/configuration.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

using Bench::kBehaviourCode;
constexpr int kMaxThreads = 8;
constexpr uint32_t kFirstActingId = 1500;
using Bench::kUserSid;
constexpr std::u16string_view kExplorer = u"C:\\Windows\\explorer.exe";
constexpr std::u16string_view kWhoami = u"C:\\Windows\\System32\\whoami.exe";

uint32_t ActingId(int thread) { return kFirstActingId + static_cast<uint32_t>(thread); }

// An endpoint with the agent installed (its setup key names its folder) and
// one signed-in explorer.exe per thread.
Os::SimMachineBuilder Machine() {
  Os::SimMachineBuilder builder;
  builder.Directory(u"C:\\Program Files\\Vexo\\Agent")
      .RegValue(Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup", u"Path",
                u"C:\\Program Files\\Vexo\\Agent\\")
      .File(std::u16string(kExplorer), "MZ explorer")
      .File(std::u16string(kWhoami), "MZ whoami")
      .User(std::u16string(kUserSid), u"bob", u"WS-0107");
  for (int thread = 0; thread < kMaxThreads; ++thread) {
    builder.Process({.id = ActingId(thread),
                     .imagePath = std::u16string(kExplorer),
                     .sessionId = 1,
                     .userSid = std::u16string(kUserSid)});
  }
  return builder;
}

// The library initialised and started once in this process (a stopped
// library refuses calls for good) on that endpoint; each thread's
// explorer.exe is known to the host's process history, and both programs to
// its analysis as good.
class RunningLibrary : public Bench::RunningBehaviourController {
 public:
  RunningLibrary() : RunningLibrary(Machine()) {}

 private:
  explicit RunningLibrary(Os::SimMachineBuilder machine) : RunningBehaviourController(machine) {
    // The first thread's explorer.exe (Bench::kExplorerId) the host knows already.
    static_assert(kFirstActingId == Bench::kExplorerId);
    for (int thread = 1; thread < kMaxThreads; ++thread) {
      Host::HistoryProcess explorer;
      explorer.id = ActingId(thread);
      explorer.imagePath = std::u16string(kExplorer);
      explorer.userName = u"WS-0107\\bob";
      Host().History().Add(std::move(explorer));
    }
    KnowProgramsAsGood({std::u16string(kExplorer), std::u16string(kWhoami)});
  }
};

RunningLibrary& Library() {
  static RunningLibrary library;
  return library;
}

// Process creations by thread `thread`'s explorer.exe, each with its own
// child id, command line and event id.
std::vector<VexoPtr<Host::NotificationObject>> ProcessCreations(int thread, size_t count) {
  std::vector<VexoPtr<Host::NotificationObject>> notifications;
  const uint32_t firstChild = 100000 * static_cast<uint32_t>(thread + 1);
  for (size_t index = 0; index < count; ++index) {
    const std::string digits = std::to_string(index);
    const std::u16string number(digits.begin(), digits.end());
    auto notification = Host::NotificationObject::Make(kBehaviourCode, Library().HostCallLog());
    notification->SetEventId(firstChild + index);
    notification->SetBytes(u"OLEvent", Host::Testing::ProcessCreation(ActingId(thread), kExplorer,
                                                                      firstChild + static_cast<uint32_t>(index),
                                                                      kWhoami, u"whoami.exe /groups /fo csv;" + number)
                                           .Bytes());
    notifications.push_back(notification);
  }
  return notifications;
}

constexpr ControllerQueue kOperationQueues[] = {ControllerQueue::AsyncOp, ControllerQueue::SyncOp,
                                                ControllerQueue::AsyncIcCached, ControllerQueue::AsyncIcUncached};

// Acts on everything queued and hands it to the log, one thread at a time,
// as the queues' workers would; the sink forgets the lines it kept.
// Answers how many it acted on.
std::mutex g_drainLock;
uint64_t DrainQueues() {
  std::lock_guard hold(g_drainLock);
  uint64_t acted = 0;
  for (const ControllerQueue which : kOperationQueues) {
    COpQueue* queue = ControllerLibrary().controller->Queue(which);
    while (queue != nullptr && queue->Tick()) ++acted;
  }
  Agent::ForgetReceivedLines();
  return acted;
}

// Drains the queues on a thread of its own when asked, as the queues'
// workers act on their own threads.
class Drainer {
 public:
  Drainer() : m_thread([this] { Run(); }) {}
  ~Drainer() {
    {
      std::lock_guard hold(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  // Drains on the drainer's thread and answers how many it acted on.
  uint64_t Drain() {
    std::unique_lock hold(m_lock);
    const uint64_t asked = ++m_asked;
    m_wake.notify_all();
    m_wake.wait(hold, [&] { return m_done >= asked; });
    return m_acted;
  }

 private:
  void Run() {
    std::unique_lock hold(m_lock);
    for (;;) {
      m_wake.wait(hold, [&] { return m_stop || m_asked > m_done; });
      if (m_stop) return;
      hold.unlock();
      const uint64_t acted = DrainQueues();
      hold.lock();
      m_acted = acted;
      ++m_done;
      m_wake.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  uint64_t m_asked = 0;
  uint64_t m_done = 0;
  uint64_t m_acted = 0;
  std::thread m_thread;  // last: starts once the fields are made
};

// All threads of a run stop at the same notification counts (each thread of
// a run makes the same number of iterations) while the drainer drains.
std::unique_ptr<std::barrier<>> g_drainPoint;
std::unique_ptr<Drainer> g_drainer;
void MakeDrainPoint(const benchmark::State& state) {
  g_drainPoint = std::make_unique<std::barrier<>>(state.threads());
  g_drainer = std::make_unique<Drainer>();
}
void DropDrainPoint(const benchmark::State&) {
  g_drainer.reset();
  g_drainPoint.reset();
}

constexpr size_t kNotificationsPerThread = 256;
constexpr size_t kDrainEvery = 64;

void BM_InterceptionSide(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  const auto notifications = ProcessCreations(state.thread_index(), kNotificationsPerThread);
  uint64_t acted = 0;
  benchmark::IterationCount answered = 0;
  size_t next = 0;
  for (auto _ : state) {
    answered += ProcessNotification(notifications[next].get()) >= 0;
    next = (next + 1) % notifications.size();
    if (next % kDrainEvery == 0) {
      state.PauseTiming();
      g_drainPoint->arrive_and_wait();
      if (state.thread_index() == 0) acted += g_drainer->Drain();
      g_drainPoint->arrive_and_wait();
      state.ResumeTiming();
    }
  }
  // Off the clock: once the loop has ended on every thread, what is left
  // is acted on.
  g_drainPoint->arrive_and_wait();
  if (state.thread_index() == 0) acted += g_drainer->Drain();
  if (answered != state.iterations()) state.SkipWithError("a notification failed");
  state.SetItemsProcessed(state.iterations());
  // Operations taken from the queues per notification sent (the threads'
  // counters are summed): shows that each notification reached its queue.
  state.counters["acted_per_notification"] =
      benchmark::Counter(static_cast<double>(acted) / static_cast<double>(state.iterations() * state.threads()));
}
BENCHMARK(BM_InterceptionSide)
    ->Setup(MakeDrainPoint)
    ->Teardown(DropDrainPoint)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Moves the manual clock on with real time, a millisecond at a time, so that
// the queues' workers pace themselves as on a real clock.
class ClockTicker {
 public:
  explicit ClockTicker(Os::ManualClock& clock) : m_clock(clock), m_thread([this] { Run(); }) {}
  ~ClockTicker() {
    m_stop.store(true);
    m_thread.join();
  }
  ClockTicker(const ClockTicker&) = delete;
  ClockTicker& operator=(const ClockTicker&) = delete;

 private:
  void Run() {
    auto last = std::chrono::steady_clock::now();
    while (!m_stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto now = std::chrono::steady_clock::now();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (ms.count() > 0) {
        m_clock.Advance(static_cast<uint64_t>(ms.count()));
        last += ms;
      }
    }
  }

  Os::ManualClock& m_clock;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void BM_WholeRoadWithTheQueueWorkers(benchmark::State& state) {
  if (!Library().Ok()) {
    state.SkipWithError("the library did not start");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  constexpr size_t kPerThread = 4096;
  std::vector<std::vector<VexoPtr<Host::NotificationObject>>> notifications;
  for (int thread = 0; thread < threads; ++thread) notifications.push_back(ProcessCreations(thread, kPerThread));
  std::atomic<uint64_t> lines{0};
  Agent::SetLineObserver([&lines](uint32_t, std::string_view text) {
    if (text.starts_with("1;")) lines.fetch_add(1, std::memory_order_relaxed);
  });
  COpQueue* syncQueue = ControllerLibrary().controller->Queue(ControllerQueue::SyncOp);
  const uint64_t expected = static_cast<uint64_t>(threads) * kPerThread;
  double sendSeconds = 0;
  double roadSeconds = 0;
  uint32_t maxQueued = 0;
  for (auto _ : state) {
    lines.store(0);
    std::atomic<int> sending{threads};
    ClockTicker ticker(Library().Clock());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int thread = 0; thread < threads; ++thread) {
      senders.emplace_back([&, thread] {
        for (const auto& notification : notifications[static_cast<size_t>(thread)]) {
          ProcessNotification(notification.get());
        }
        sending.fetch_sub(1);
      });
    }
    while (sending.load() != 0) {
      maxQueued = std::max(maxQueued, syncQueue->Count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto sent = std::chrono::steady_clock::now();
    for (std::thread& sender : senders) sender.join();
    // A minute of real time at most for the workers to catch up.
    while (lines.load() < expected && std::chrono::steady_clock::now() - sent < std::chrono::seconds(60)) {
      maxQueued = std::max(maxQueued, syncQueue->Count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto done = std::chrono::steady_clock::now();
    sendSeconds += std::chrono::duration<double>(sent - start).count();
    roadSeconds += std::chrono::duration<double>(done - start).count();
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    Agent::ForgetReceivedLines();
  }
  const uint64_t reached = lines.load();
  Agent::SetLineObserver(nullptr);
  if (reached < expected) {
    state.SkipWithError(("only " + std::to_string(reached) + " lines reached the sink").c_str());
    return;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sent_per_second"] = benchmark::Counter(static_cast<double>(expected) * runs / sendSeconds);
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(expected) * runs / roadSeconds);
  state.counters["max_queued"] = benchmark::Counter(maxQueued);
}
BENCHMARK(BM_WholeRoadWithTheQueueWorkers)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
