// The queued generation (agents from 03.20.00.0000 on) through the exports:
// ids evaluated on the worker in ascending batches, the controller modes,
// forwarding, registry repeats, and the stop in every state of the worker,
// also with notifications arriving from several threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_ids.h"
#include "host/host_interface.h"
#include "hostapi/host_time_service.h"
#include "ioa/controller/ioa_controller_r16.h"
#include "ioa/controller/tests/bare_event.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/os/manual_clock.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kQueuedEvaluationItemAgentVersion = 0x01012019;
constexpr uint32_t kItemModeEvaluate = 0x0101600A;  // mode bit 1
constexpr uint32_t kItemModeForward = 0x0101600B;   // mode bit 0

// The stand-in's notification-object service, watched: the ids the worker
// asks for, in order, and optionally held at the first such request until
// the test lets it go.
class WatchedObjects final : public Vexo::VexoObject<WatchedObjects, NotificationObjectService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<NotificationObjectService>>;

  WatchedObjects(NotificationObjectService* inner, bool hold) : m_inner(inner), m_held(hold) {}

  IVexoInterface* ObjectOfNotification(HostNotification* notification) override {
    return m_inner->ObjectOfNotification(notification);
  }
  uint32_t RegisterFieldList(IEVMGRLibrarian* librarian, uint32_t code, const IEVMGRLibrarian::Libri* fields,
                             uint32_t count) override {
    return m_inner->RegisterFieldList(librarian, code, fields, count);
  }
  uint32_t RemoveFieldList(IEVMGRLibrarian* librarian, uint32_t code) override {
    return m_inner->RemoveFieldList(librarian, code);
  }
  IVexoInterface* ObjectOfEventId(uint64_t eventId) override {
    std::unique_lock lock(m_mutex);
    m_asked.push_back(eventId);
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_held; });
    lock.unlock();
    return m_inner->ObjectOfEventId(eventId);
  }

  // Waits (at most 10 s) until the worker asked for `eventId`.
  bool AwaitAsked(uint64_t eventId) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return std::find(m_asked.begin(), m_asked.end(), eventId) != m_asked.end(); });
  }
  void Resume() {
    std::lock_guard lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
  }
  std::vector<uint64_t> Asked() {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }

 private:
  ~WatchedObjects() override = default;

  VexoPtr<NotificationObjectService> m_inner;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint64_t> m_asked;
  bool m_held;
};

// The stand-in's report sink, watched: waits for a forwarded id.
class WatchedSink final : public Vexo::VexoObject<WatchedSink, DetectionReportSink> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<DetectionReportSink>>;

  explicit WatchedSink(DetectionReportSink* inner) : m_inner(inner) {}

  uint32_t Report(uint64_t eventId, const char16_t* ruleId, const char16_t* ioaId, const char16_t* json, uint32_t count,
                  const uint64_t* processIds, const uint64_t* eventIds) override {
    return m_inner->Report(eventId, ruleId, ioaId, json, count, processIds, eventIds);
  }
  uint32_t Forward(uint64_t eventId) override {
    const uint32_t answer = m_inner->Forward(eventId);
    std::lock_guard lock(m_mutex);
    m_forwarded.push_back(eventId);
    m_changed.notify_all();
    return answer;
  }
  bool AwaitForwarded(uint64_t eventId) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(m_forwarded.begin(), m_forwarded.end(), eventId) != m_forwarded.end();
    });
  }

 private:
  ~WatchedSink() override = default;

  VexoPtr<DetectionReportSink> m_inner;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint64_t> m_forwarded;
};

class QueuedEvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller.Host().Config().SetText(0, kQueuedEvaluationItemAgentVersion, u"03.20.00.0000");
    SetMode(3);
  }
  void SetMode(uint32_t mode) {
    controller.Host().Config().SetBool(0, kItemModeEvaluate, (mode & 2) != 0);
    controller.Host().Config().SetBool(0, kItemModeForward, (mode & 1) != 0);
  }
  // Starts the library with the watched object service (and the host's
  // time service when asked).
  void Start(bool hold = false, bool withTime = false) {
    Host::StandInHost& host = controller.Host();
    objects = VexoPtr<WatchedObjects>::Adopt(new WatchedObjects(&host.Objects(), hold));
    sink = VexoPtr<WatchedSink>::Adopt(new WatchedSink(&host.Reports()));
    interface = Host::HostInterface::Create();
    interface->Install(Vexo::Iid::kConfigSubscription, static_cast<IConfigSubscription*>(&host.Config()));
    interface->Install(Vexo::Iid::kConfigTransport, static_cast<IConfigSubscription*>(&host.Config()));
    interface->Install(NotificationObjectService::kIid, objects.get());
    interface->Install(DetectionReportSink::kIid, sink.get());
    interface->Install(PathCanonizer::kIid, &host.Canonizer());
    if (withTime) interface->Install(HostTimeService::kIid, &host.Time());
    ASSERT_EQ(controller.Initialize(interface.get()), 0u);
    controller.Exports().CtrlOnServiceInitEnd();
    ASSERT_EQ(controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 7)), 0u);
  }
  uint32_t Deliver(uint64_t eventId, std::u16string_view commandLine, uint32_t operationType = 0) {
    std::vector<uint8_t> record = operationType == 0 ? ProcessCreationRecord(4000, 4100 + eventId, commandLine)
                                                     : OlEventBuilder(operationType, 0, 4000).Record();
    auto notification = controller.MakeNotification(kBehaviourNotification, eventId, record);
    return controller.Deliver(notification.get());
  }
  // Delivers a last id and waits until the worker reached it: everything
  // queued before it has been processed.
  void Drain(uint64_t sentinel = 999) {
    ASSERT_EQ(Deliver(sentinel, u"sentinel"), 0u);
    ASSERT_TRUE(objects->AwaitAsked(sentinel));
    ASSERT_TRUE(sink->AwaitForwarded(sentinel));
  }
  std::vector<uint64_t> ReportedEvents() {
    std::vector<uint64_t> ids;
    for (const Host::DetectionReport& report : controller.Host().Reports().Reports()) ids.push_back(report.eventId);
    return ids;
  }

  LoadedController controller;
  VexoPtr<WatchedObjects> objects;
  VexoPtr<WatchedSink> sink;
  VexoPtr<Host::HostInterface> interface;
};

TEST_F(QueuedEvaluationTest, IdsAreEvaluatedOnTheWorkerInAscendingBatches) {
  Start(true);
  ASSERT_EQ(Deliver(5, u"a -enc"), 0u);
  ASSERT_TRUE(objects->AwaitAsked(5));  // the worker holds at id 5
  for (uint64_t id : {30, 10, 20}) ASSERT_EQ(Deliver(id, u"b -enc"), 0u);
  objects->Resume();
  Drain();
  EXPECT_THAT(objects->Asked(), ElementsAre(5, 10, 20, 30, 999));
  EXPECT_THAT(ReportedEvents(), ElementsAre(5, 10, 20, 30));
  EXPECT_THAT(controller.Host().Reports().Forwarded(), ElementsAre(5, 10, 20, 30, 999));
}

struct ModeCase {
  uint32_t mode;
  std::vector<uint64_t> reported, forwarded;
};

class ControllerModeTest : public QueuedEvaluationTest, public ::testing::WithParamInterface<ModeCase> {};

// Events 1 (a match), 2 (no match) and 3 (a process end), then a last
// event that shows the worker got through them.
TEST_P(ControllerModeTest, TheModeDecidesEvaluationAndForwarding) {
  const ModeCase& c = GetParam();
  SetMode(c.mode);
  Start();
  ASSERT_EQ(Deliver(1, u"x -enc"), 0u);
  ASSERT_EQ(Deliver(2, u"no match"), 0u);
  ASSERT_EQ(Deliver(3, u"", kOperationTypeEndProcess), 0u);
  ASSERT_EQ(Deliver(9, u"last -enc"), 0u);
  if (c.mode == 1 || c.mode == 3) {
    ASSERT_TRUE(objects->AwaitAsked(9));
    // Its report follows its request: the stop waits for the worker.
    controller.Exports().CtrlOnServicePreStop();
  } else if (c.mode == 2) {
    ASSERT_TRUE(sink->AwaitForwarded(9));
  } else {
    controller.Exports().CtrlOnServicePreStop();
    EXPECT_THAT(objects->Asked(), IsEmpty());
  }
  std::vector<uint64_t> reported = ReportedEvents();
  std::erase(reported, 9);
  EXPECT_EQ(reported, c.reported);
  std::vector<uint64_t> forwarded = controller.Host().Reports().Forwarded();
  std::erase(forwarded, 9);
  EXPECT_EQ(forwarded, c.forwarded);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ControllerModeTest,
    ::testing::Values(ModeCase{0, {}, {}},
                      ModeCase{1, {}, {3}},  // only the process end is forwarded; the rule switch (0x0101600A) is off
                      ModeCase{2, {}, {1, 2, 3}}, ModeCase{3, {1}, {1, 2, 3}}));

// Each time an event is built, on delivery and on the worker, the
// notification's "OLEvent" value is read once, though the event time asks
// for its operation type again.
TEST_F(QueuedEvaluationTest, EachBuildOfAnEventReadsItsRecordOnce) {
  Start(false, true);
  controller.Host().Log().Clear();
  ASSERT_EQ(Deliver(7, u"x -enc"), 0u);
  Drain();
  EXPECT_THAT(ReportedEvents(), ElementsAre(7));
  size_t reads = 0;
  for (const Host::HostCall& call : controller.Host().Log().CallsOf("HostNotification::GetValue")) {
    if (call.name == u"OLEvent") ++reads;
  }
  EXPECT_EQ(reads, 4u);  // two notifications, each built twice
  EXPECT_EQ(controller.Host().Log().Count("HostTimeService::GetEventTimeBase"), 4u);
}

TEST_F(QueuedEvaluationTest, NothingIsQueuedAfterTheStopYetTheAnswerIsZero) {
  Start();
  controller.Exports().CtrlOnServicePreStop();
  const size_t asked = objects->Asked().size();
  EXPECT_EQ(Deliver(7, u"x -enc"), 0u);
  EXPECT_EQ(objects->Asked().size(), asked);
  EXPECT_EQ(controller.Exports().CtrlFinalize(), 0u);
  controller.Finalized();
}

TEST_F(QueuedEvaluationTest, NotificationsWithoutAnEventAreRefused) {
  Start();
  auto unknown = controller.MakeNotification(0x12345, 1);
  EXPECT_EQ(controller.Deliver(unknown.get()), 0x80000000u);
}

TEST_F(QueuedEvaluationTest, FinalizeWithoutPreStopEndsAWaitingWorker) {
  // The worker waits on its condition; the rule set is released and the
  // controller destroyed without a stop: the destructor still ends it.
  Start();
  Drain();
  EXPECT_EQ(controller.Exports().CtrlFinalize(), 0u);
  controller.Finalized();
}

// Several host threads deliver while the service stops and the library is
// finalised: every call returns, the worker ends, nothing is touched after.
TEST_F(QueuedEvaluationTest, NotificationsFromSeveralThreadsThroughPreStopAndFinalize) {
  Os::ScopedManualClock clock;
  Start();
  std::atomic<bool> go{true};
  std::atomic<uint64_t> nextId{1000};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (go.load()) {
        const uint64_t id = nextId.fetch_add(1);
        auto notification =
            controller.MakeNotification(kBehaviourNotification, id, ProcessCreationRecord(4000, id, u"x -enc"));
        const uint32_t answer = controller.Deliver(notification.get());
        EXPECT_TRUE(answer == 0u) << answer;
      }
    });
  }
  while (nextId.load() < 1200) std::this_thread::yield();
  controller.Exports().CtrlOnServicePreStop();
  std::atomic<bool> finalized{false};
  std::thread finalizer([&] {
    EXPECT_EQ(controller.Exports().CtrlFinalize(), 0u);
    finalized = true;
  });
  // The finalisation waits for the calls in flight in 50 ms steps of the
  // manual clock; when it found none in flight at its moment it does not
  // wait at all.
  while (!finalized.load() && !clock.Manual().AwaitWaiters(1, std::chrono::milliseconds(1))) {
  }
  go = false;
  for (std::thread& sender : senders) sender.join();
  clock.Manual().Advance(50);
  finalizer.join();
  controller.Finalized();
  auto late = controller.MakeNotification(kBehaviourNotification, 1, ProcessCreationRecord(4000, 1, u"x -enc"));
  EXPECT_EQ(controller.Deliver(late.get()), 0u);
}

// ---- registry repeats, on the worker's own state ----------------------------------------

class RegistryRepeatTest : public ::testing::Test {
 protected:
  bool Repeated(uint64_t processId, std::u16string key, std::u16string value, uint64_t timeMs) {
    VexoPtr<BareEvent> event = BareEvent::Make(environment);
    event->SetProcessId(processId);
    event->Put(kFieldTargetPath, key);
    event->Put<std::u16string>(178, value);
    event->SetEventTime(timeMs * 1'000'000);
    return controller().CheckRepeatedRegistryEvent(*event);
  }
  CIOAControllerR16& controller() { return static_cast<CIOAControllerR16&>(*m_controller); }

  EventEnvironment environment;
  VexoPtr<CIOAController> m_controller = CIOAControllerR16::Create();
};

TEST_F(RegistryRepeatTest, ARepeatWithinASecondIgnoresTheValuesCaseButNotTheKeys) {
  const struct {
    uint64_t process;
    std::u16string key, value;
    uint64_t timeMs;
    bool repeated;
  } cases[] = {
      // clang-format off
      {1, u"HKLM\\Run", u"Updater", 0, false},
      {1, u"HKLM\\Run", u"UPDATER", 500, true},     // 0.5 s later, same value ignoring case
      {1, u"HKLM\\RUN", u"Updater", 600, false},    // a key differing in case is another key
      {2, u"HKLM\\Run", u"Updater", 700, false},    // another process
      {1, u"HKLM\\Run", u"updater", 999, true},
      {1, u"HKLM\\Run", u"updater", 1000, false},   // the first expired; the entry is renewed
      {1, u"HKLM\\Run", u"updater", 1999, true},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Repeated(c.process, c.key, c.value, c.timeMs), c.repeated) << c.timeMs;
  }
  const auto counters = controller().Counters();
  EXPECT_EQ(counters.keys, 3u);
  EXPECT_EQ(counters.values, 3u);
  EXPECT_EQ(counters.textBytes, 2u * (8 + 8 + 8) + 2u * (7 + 7 + 7));
}

TEST_F(RegistryRepeatTest, TheStateIsBoundedByRemovingTheLowestProcesses) {
  const std::u16string big(30000, u'v');
  for (uint64_t process = 1; process <= 100; ++process) {
    ASSERT_FALSE(Repeated(process, u"K", big, 0));
  }
  const auto counters = controller().Counters();
  EXPECT_LE(counters.textBytes, 0x500000u);
  EXPECT_EQ(counters.values, 87u);  // processes 1 to 13 removed
  EXPECT_FALSE(Repeated(13, u"K", big, 1));
  EXPECT_TRUE(Repeated(14, u"K", big, 1));
}

}  // namespace
}  // namespace Vexo::IoaController
