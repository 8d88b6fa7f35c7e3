// The data-control reload of the signature update on the library's state:
// it ends the initial scan's worker (woken and joined) before it starts the
// scan again, so a reload during the scan gives a second scan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/library/library_lifecycle.h"
#include "controller/core/shared/library_state.h"
#include "controller/rules/data_control_manager.h"
#include "host/config_service.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kKindDataControlReload = 0x10000036;
constexpr uint32_t kScanFinished = 4;
constexpr uint32_t kScanRunning = 1;

// The host's side of the content scan: every submission is counted; a
// cancelled scan reads as running for the first `pollsBeforeEnd` polls of
// its status, then as finished.
class CountingScanPort final : public DataControlManagerPort {
 public:
  CountingScanPort() { m_previous = InstallDataControlManagerPort(this); }
  ~CountingScanPort() override { InstallDataControlManagerPort(m_previous); }
  CountingScanPort(const CountingScanPort&) = delete;
  CountingScanPort& operator=(const CountingScanPort&) = delete;

  bool AnalysisAvailable() override { return true; }
  bool SubmitContentScan(const std::vector<std::u16string>&, CDataControlMngr&) override {
    submissions.fetch_add(1);
    return true;
  }
  bool CancelContentScan() override {
    cancelled.store(true);
    return true;
  }
  bool ContentScanStatus(uint32_t* status) override {
    if (!cancelled.load()) {
      *status = kScanRunning;
    } else {
      *status = pollsBeforeEnd.fetch_sub(1) > 0 ? kScanRunning : kScanFinished;
    }
    return true;
  }

  std::atomic<int> submissions{0};
  std::atomic<bool> cancelled{false};
  std::atomic<int> pollsBeforeEnd{2};

 private:
  DataControlManagerPort* m_previous = nullptr;
};

bool AwaitSubmissions(const CountingScanPort& port, int count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port.submissions.load() < count && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  return port.submissions.load() >= count;
}

TEST(SignatureUpdateTest, DataControlReloadDuringTheScanEndsItsWorkerAndScansAgain) {
  Os::ScopedManualClock clock;
  const Os::SimMachineScope machine = Os::SimMachineBuilder().Drive(u'C', Os::DRIVE_FIXED).Install();
  VexoPtr<Host::ConfigService> config = Host::ConfigService::Create(nullptr);
  // The initial scan is wanted: scan switch and full scan on.
  config->SetBool(0, 0x0101202B, true);
  config->SetBool(0, 0x0101203E, true);
  CountingScanPort port;
  ControllerLibraryState& library = ControllerLibrary();
  library.dataControl = std::make_unique<CDataControlMngr>(static_cast<IConfigTransport*>(config.get()));
  library.dataControl->StartDataControlWorker();
  ASSERT_TRUE(AwaitSubmissions(port, 1));

  // The worker's cancel polls the scan's status once a second: the reload
  // returns only once the worker has seen the scan end.
  const std::vector<uint8_t> data(4, 0);
  std::atomic<bool> returned{false};
  std::thread reload([&] {
    UpdateSignatures(kKindDataControlReload, data.data(), static_cast<uint32_t>(data.size()));
    returned.store(true);
  });
  // The clock moves while both the reload (joining) and the worker (between
  // two polls) wait.
  uint64_t moved = 0;
  while (!returned.load() && moved < 10'000) {
    if (!clock.Manual().AwaitWaiters(2, std::chrono::milliseconds(200))) continue;
    clock.Advance(1000);
    moved += 1000;
    clock.Manual().AwaitWokenWaiting(std::chrono::milliseconds(200));
  }
  reload.join();
  EXPECT_TRUE(port.cancelled.load());
  EXPECT_GE(moved, 2000u);
  EXPECT_TRUE(AwaitSubmissions(port, 2));
  EXPECT_EQ(port.submissions.load(), 2);

  // A scan still running ends at the first poll after the shutdown's wake.
  port.pollsBeforeEnd.store(0);
  library.dataControl->ShutdownDataControl();
  library.dataControl.reset();
}

}  // namespace
}  // namespace Vexo::Controller
