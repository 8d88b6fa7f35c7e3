// The teardown against calls in flight: CtrlFinalize never frees what a
// notification being processed can reach, however long that takes, and host
// threads delivering notifications and signature updates while the library
// stops find it either working or closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/vexo_ids.h"
#include "host/host_interface.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/os/manual_clock.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;

// The stand-in's notification-object service, holding the first call until
// the test releases it: a notification stays in flight as long as the test
// wants.
class HoldingObjectService final : public Vexo::VexoObject<HoldingObjectService, NotificationObjectService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<NotificationObjectService>>;

  explicit HoldingObjectService(NotificationObjectService* inner) : m_inner(inner) {}

  IVexoInterface* ObjectOfNotification(HostNotification* notification) override {
    std::unique_lock lock(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
    lock.unlock();
    return m_inner->ObjectOfNotification(notification);
  }
  uint32_t RegisterFieldList(IEVMGRLibrarian* librarian, uint32_t code, const IEVMGRLibrarian::Libri* fields,
                             uint32_t count) override {
    return m_inner->RegisterFieldList(librarian, code, fields, count);
  }
  uint32_t RemoveFieldList(IEVMGRLibrarian* librarian, uint32_t code) override {
    return m_inner->RemoveFieldList(librarian, code);
  }
  IVexoInterface* ObjectOfEventId(uint64_t eventId) override { return m_inner->ObjectOfEventId(eventId); }

  void AwaitEntered() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_entered; });
  }
  void Resume() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  ~HoldingObjectService() override = default;

  VexoPtr<NotificationObjectService> m_inner;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
};

// A host interface answering the stand-in's services, with the
// notification-object service replaced.
VexoPtr<Host::HostInterface> HostWith(Host::StandInHost& host, NotificationObjectService* objects) {
  VexoPtr<Host::HostInterface> interface = Host::HostInterface::Create();
  interface->Install(Vexo::Iid::kConfigSubscription, static_cast<IConfigSubscription*>(&host.Config()));
  interface->Install(Vexo::Iid::kConfigTransport, static_cast<IConfigSubscription*>(&host.Config()));
  interface->Install(NotificationObjectService::kIid, objects);
  interface->Install(DetectionReportSink::kIid, &host.Reports());
  interface->Install(HostTimeService::kIid, &host.Time());
  interface->Install(PathCanonizer::kIid, &host.Canonizer());
  return interface;
}

TEST(ControllerTeardownTest, FinalizeWaitsForACallInFlightBeyondFiveSeconds) {
  Os::ScopedManualClock clock;
  LoadedController controller;
  auto holding = VexoPtr<HoldingObjectService>::Adopt(new HoldingObjectService(&controller.Host().Objects()));
  const VexoPtr<Host::HostInterface> host = HostWith(controller.Host(), holding.get());
  ASSERT_EQ(controller.Initialize(host.get()), 0u);
  controller.Exports().CtrlOnServiceInitEnd();
  controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 1));

  auto notification =
      controller.MakeNotification(kBehaviourNotification, 7, ProcessCreationRecord(4000, 4100, u"-enc"));
  std::atomic<uint32_t> answer{0xFFFFFFFF};
  std::thread caller([&] { answer = controller.Deliver(notification.get()); });
  holding->AwaitEntered();

  controller.Exports().CtrlOnServicePreStop();
  std::atomic<bool> finalized{false};
  std::thread finalizer([&] {
    controller.Exports().CtrlFinalize();
    finalized = true;
  });
  // Six seconds of waiting in 50 ms steps: the call is still in flight, so
  // the teardown must still wait.
  // While the teardown waits, a new notification is refused at once.
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1, std::chrono::seconds(2)));
  auto late = controller.MakeNotification(kBehaviourNotification, 8, ProcessCreationRecord(4000, 4101, u"-enc"));
  std::atomic<uint32_t> lateAnswer{0xFFFFFFFF};
  std::thread lateCaller([&] { lateAnswer = controller.Deliver(late.get()); });
  bool waiting = true;
  for (int step = 0; step < 120 && waiting; ++step) {
    waiting = !finalized.load() && clock.Manual().AwaitWaiters(1, std::chrono::seconds(2));
    clock.Advance(50);
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(finalized.load());

  holding->Resume();
  caller.join();
  lateCaller.join();
  finalizer.join();
  controller.Finalized();
  EXPECT_TRUE(finalized.load());
  EXPECT_EQ(answer.load(), 0u);
  EXPECT_EQ(lateAnswer.load(), 0u);
  // Only the call in flight reached the host's objects.
  EXPECT_EQ(controller.Host().Log().Count("NotificationObjectService::ObjectOfNotification"), 1u);
  // The call that finished during the teardown sent nothing: the library was stopping.
  EXPECT_EQ(controller.Host().Reports().ReportCount(), 0u);
  host->WithdrawAll();
}

TEST(ControllerTeardownTest, NotificationsRacingPreStopAndFinalize) {
  LoadedController controller;
  controller.Start();
  controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}, {0xB, u"whoami"}}, 1));

  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t eventId = static_cast<uint64_t>(t) * 1'000'000;
      while (!stop.load()) {
        ++eventId;
        auto notification = controller.MakeNotification(
            kBehaviourNotification, eventId, ProcessCreationRecord(4000 + t, 5000 + eventId % 50, u"-enc whoami"));
        if (controller.Deliver(notification.get()) != 0) ++unexpected;
        ++delivered;
      }
    });
  }
  // A signature update racing the evaluations and the teardown.
  std::thread updater([&] {
    for (uint32_t version = 2; version < 6 && !stop.load(); ++version) {
      controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, version));
    }
  });
  while (delivered.load() < 50) std::this_thread::yield();

  controller.Exports().CtrlOnServicePreStop();
  EXPECT_EQ(controller.Exports().CtrlFinalize(), 0u);
  controller.Finalized();
  const size_t objectCalls = controller.Host().Log().Count("NotificationObjectService::ObjectOfNotification");
  const int deliveredAtFinalize = delivered.load();
  while (delivered.load() < deliveredAtFinalize + 2 * kThreads) std::this_thread::yield();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  updater.join();

  EXPECT_EQ(unexpected.load(), 0);
  // Once finalised, no call reaches the library's objects.
  EXPECT_EQ(controller.Host().Log().Count("NotificationObjectService::ObjectOfNotification"), objectCalls);
}

}  // namespace
}  // namespace Vexo::IoaController
