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
#include "host/process_history.h"
#include "ioa/controller/ioa_controller_r16.h"
#include "ioa/controller/library_lifecycle.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/monitoring_rules.h"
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
        auto notification =
            controller.MakeNotification(kBehaviourNotification, eventId,
                                        ProcessCreationRecord(4000 + t, 5000 + eventId % 50, u"-enc whoami"));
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

// The host's path canonizer, holding the first request for one path's
// canonical text for a process made on another thread than the test's,
// until the test lets it go.
class HoldingCanonizer final : public Vexo::VexoObject<HoldingCanonizer, PathCanonizer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<PathCanonizer>>;

  HoldingCanonizer(PathCanonizer* inner, std::u16string path)
      : m_inner(inner), m_path(std::move(path)), m_testThread(std::this_thread::get_id()) {}

  CanonizerText* Canonicalize(const char16_t* path, Os::HANDLE token) override {
    return m_inner->Canonicalize(path, token);
  }
  CanonizerText* CanonicalizeForProcess(const char16_t* path, Os::HANDLE token, const char16_t* user, uint32_t keyLow,
                                        uint32_t keyHigh) override {
    if (path != nullptr && path == m_path && std::this_thread::get_id() != m_testThread) {
      std::unique_lock lock(m_mutex);
      if (!m_entered) {
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
      }
    }
    return m_inner->CanonicalizeForProcess(path, token, user, keyLow, keyHigh);
  }
  CanonizerText* Decanonicalize(const char16_t* user, const char16_t* text) override {
    return m_inner->Decanonicalize(user, text);
  }
  Os::HANDLE GetUserToken(const char16_t* user) override { return m_inner->GetUserToken(user); }
  CanonizerText* GetOutlookSecureTempFolders(const char16_t* user) override {
    return m_inner->GetOutlookSecureTempFolders(user);
  }
  uint32_t QueryState() override { return m_inner->QueryState(); }

  bool AwaitEntered() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_entered; });
  }
  void Resume() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  ~HoldingCanonizer() override = default;

  VexoPtr<PathCanonizer> m_inner;
  const std::u16string m_path;
  const std::thread::id m_testThread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
};

// CtrlFinalize without a pre-stop, while the queued generation's worker is
// inside the file rules (asking the host for a path's canonical text): the
// worker is stopped and joined before the monitoring rules are destroyed.
// In the library's own state (not through the loader) so that the test sees
// the order.
TEST(ControllerTeardownTest, FinalizeWithoutPreStopEndsTheWorkerBeforeTheRulesGo) {
  constexpr char16_t kDeleted[] = u"C:\\Users\\alice\\AppData\\Local\\Temp\\report.docx";
  Host::StandInHost host;
  Host::ConfigService& config = host.Config();
  config.SetBool(0, 0x01016002, true);
  config.SetText(0, 0x01012001, u"account-1");
  config.SetText(0, 0x01012019, u"03.20.00.0000");
  config.SetBool(0, 0x0101600B, true);  // mode 1: evaluate
  // Two entries for the extension, each with a folder path matched in
  // canonical form: the worker asks for the canonical text in the first and
  // goes on to the second.
  config.SetText(0, 0x0101600D,
                 u"<R><Version>1</Version><Exclusions><Extensions>docx</Extensions><Paths>%TEMP%\\one</Paths>"
                 u"<Extensions>docx</Extensions><Paths>%TEMP%\\two</Paths></Exclusions></R>");
  auto canonizer = VexoPtr<HoldingCanonizer>::Adopt(new HoldingCanonizer(&host.Canonizer(), kDeleted));
  VexoPtr<Host::HostInterface> interface = Host::HostInterface::Create();
  interface->Install(Vexo::Iid::kConfigSubscription, static_cast<IConfigSubscription*>(&config));
  interface->Install(Vexo::Iid::kConfigTransport, static_cast<IConfigSubscription*>(&config));
  interface->Install(NotificationObjectService::kIid, &host.Objects());
  interface->Install(DetectionReportSink::kIid, &host.Reports());
  interface->Install(PathCanonizer::kIid, canonizer.get());
  interface->Install(ProcessHistoryService::kIid, &host.History());

  ASSERT_EQ(InitializeLibrary(interface.get(), static_cast<IConfigTransport*>(&config)), 0u);
  OnServiceInitEnd();
  ASSERT_NE(FileRules(), nullptr);
  VexoPtr<CIOAController> controller = Library().controller;
  auto* queued = dynamic_cast<CIOAControllerR16*>(controller.get());
  ASSERT_NE(queued, nullptr);

  // A file deletion: its event is built on delivery and again on the worker.
  VexoPtr<Host::NotificationObject> notification = Host::NotificationObject::Make(0x200054, host.SharedLog());
  notification->SetEventId(1);
  notification->SetBytes(u"OLEvent", OlEventBuilder(208, 0, 3000).Text(kItemTargetPath, kDeleted).Record());
  host.Objects().Keep(1, notification.get());
  EXPECT_EQ(ProcessNotification(notification.get()), 0u);
  ASSERT_TRUE(canonizer->AwaitEntered());

  std::thread finalizer([] { FinalizeLibrary(); });
  // Whichever comes first: the worker asked to stop, or the rules gone.
  bool rulesWentFirst = false;
  for (;;) {
    if (queued->StopRequested()) break;
    if (FileRules() == nullptr) {
      rulesWentFirst = true;
      break;
    }
    std::this_thread::yield();
  }
  canonizer->Resume();
  finalizer.join();
  EXPECT_FALSE(rulesWentFirst);
  EXPECT_EQ(FileRules(), nullptr);
  controller = nullptr;
  interface->WithdrawAll();
}

}  // namespace
}  // namespace Vexo::IoaController
