// Notifications per second through the behaviour-monitoring controller's
// notification export on one thread: dispatch by code, the operation built
// and initialised from its "OLEvent" record, routed to "AsyncOpQ", then
// popped and acted on and handed to the log by the same thread (the queue's
// own worker sleeps on a manual clock). Comparator: the same operation
// built, initialised and acted on directly, without dispatch and queue.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "controller/core/controller_object.h"
#include "controller/core/library_lifecycle.h"
#include "controller/core/library_state.h"
#include "controller/core/notification_dispatch.h"
#include "controller/operations/operation_info.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/ol_event_writer.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

constexpr uint32_t kBehaviourCode = 0x200014;
constexpr uint32_t kDeviceControlKind = 58;

// The library initialised and started in this process with a started agent;
// once per process, since a stopped library refuses calls for good.
class RunningLibrary {
 public:
  RunningLibrary() {
    m_host->Config().SetBool(0, 0x0400902B, true);  // monitoring on
    m_host->Config().SetText(0, 0x01012001, u"customer-1");
    m_ok = InitializeLibrary(m_host->ControllerInterface(), static_cast<IConfigTransport*>(&m_host->Config())) >= 0;
    if (m_ok) OnServiceInitEnd();
  }
  ~RunningLibrary() {
    if (!m_ok) return;
    OnServicePreStop();
    FinalizeLibrary();
  }
  // Once the four queue workers have made their first pass and sleep.
  bool Ok() const {
    return m_ok && ControllerLibrary().controller != nullptr && m_clock.Manual().AwaitWaiters(4);
  }

 private:
  mutable Os::ScopedManualClock m_clock;
  Os::SimMachineScope m_machine{Os::SimMachineBuilder().Install()};
  std::unique_ptr<Host::StandInHost> m_host = std::make_unique<Host::StandInHost>();
  bool m_ok = false;
};

RunningLibrary& Library() {
  static RunningLibrary library;
  return library;
}

VexoPtr<Host::NotificationObject> DeviceControlNotification() {
  auto notification = Host::NotificationObject::Make(kBehaviourCode);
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

}  // namespace
