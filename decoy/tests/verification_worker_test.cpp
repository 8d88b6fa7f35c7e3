#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <optional>
#include <string>

#include "decoy/decoy_planting.h"
#include "decoy/decoy_text.h"
#include "decoy/tests/decoy_test_support.h"
#include "decoy/verification_worker.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/files.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Decoy {
namespace {

using Testing::ContentOf;
using Testing::WriteContent;

constexpr char16_t kFile[] = u"C:\\Users\\!QVHS.Bin\\qvhs_critical_file.xlsx";

class VerificationWorkerTest : public testing::Test {
 protected:
  VerificationWorkerTest()
      : m_planter(m_directories, m_plantingLock),
        m_integrity(m_directories, m_plantingLock),
        m_worker(m_directories, m_plantingLock, m_planter, m_integrity,
                 VerificationWorker::Hooks{[this] {
                                             const int64_t interval = m_interval.load();
                                             return interval < 0
                                                        ? std::nullopt
                                                        : std::optional<uint32_t>(static_cast<uint32_t>(interval));
                                           },
                                           [this] { return m_protectionOn.load(); }}) {
    DecoyDirectorySet set;
    DecoyEntryMap list;
    BuildDecoyDirectoryList(set, list, nullptr);
    m_directories.SetDecoyDirectorySets(set, list);
  }

  // Waits until `passes` passes are over and the worker waits on the clock.
  void AwaitPasses(uint64_t passes) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_worker.CompletedPasses() < passes && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    ASSERT_EQ(m_worker.CompletedPasses(), passes);
    ASSERT_TRUE(m_clock.Manual().AwaitWaiters(1));
  }

  Os::SimMachineScope m_machine = Testing::TwoProfileMachine().Install();
  Os::ScopedManualClock m_clock;
  DecoyDirectories m_directories;
  std::mutex m_plantingLock;
  DecoyPlanter m_planter;
  DecoyIntegrity m_integrity;
  std::atomic<int64_t> m_interval{-1};  // -1: unreadable
  std::atomic<bool> m_protectionOn{true};
  VerificationWorker m_worker;
};

TEST_F(VerificationWorkerTest, PlantsFirstThenVerifiesEveryIntervalAndKeepsDecoysAtServiceStop) {
  m_worker.StartWorker(true);
  m_worker.StartWorker(true);  // a second start changes nothing
  AwaitPasses(1);
  EXPECT_EQ(ContentOf(kFile), std::string(kDecoyText));
  WriteContent(kFile, "encrypted");
  m_clock.Advance(599'000);
  EXPECT_EQ(m_worker.CompletedPasses(), 1u);  // the unreadable interval is 600 s
  EXPECT_EQ(ContentOf(kFile), "encrypted");
  m_clock.Advance(1'000);
  AwaitPasses(2);
  EXPECT_EQ(ContentOf(kFile), std::string(kDecoyText));
  m_worker.StopWorker();
  EXPECT_FALSE(m_worker.IsRunning());
  EXPECT_EQ(ContentOf(kFile), std::string(kDecoyText));  // protection on: the decoys stay
}

TEST_F(VerificationWorkerTest, AnIntervalChangeVerifiesAtOnceAndAStopAlwaysEndsPromptly) {
  m_interval = 30;
  WriteContent(u"C:\\x.txt", "");
  m_worker.StartWorker(false);  // verify what is there: creates the missing decoys one by one
  AwaitPasses(1);
  EXPECT_EQ(ContentOf(kFile), std::string(kDecoyText));
  WriteContent(kFile, "encrypted");
  m_worker.RequestRecheck();
  AwaitPasses(2);
  EXPECT_EQ(ContentOf(kFile), std::string(kDecoyText));
  // A stop right behind a re-check request: the worker must not wait a full
  // interval (the manual clock never moves here).
  m_worker.RequestRecheck();
  m_protectionOn = false;
  m_worker.StopWorker();
  EXPECT_FALSE(m_worker.IsRunning());
  // Protection off: the worker removed every decoy directory on its way out.
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\Users\\!QVHS.Bin"), Os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Os::GetFileAttributesW(u"C:\\\u03A9QVHS.Bin"), Os::INVALID_FILE_ATTRIBUTES);
  m_worker.RequestRecheck();  // no worker: nothing happens
}

TEST(VerifyIntervalTest, TheStoredValueBecomesABoundedPause) {
  struct Case {
    std::optional<uint32_t> stored;
    uint32_t seconds;
    uint32_t milliseconds;
  };
  const Case cases[] = {
      {std::nullopt, 600, 600'000},
      {0u, 600, 600'000},  // no pause at all is refused
      {1u, 1, 1'000},
      {30u, 30, 30'000},
      {4'294'967u, 4'294'967, 4'294'967'000},
      {4'294'968u, 4'294'968, 0xFFFFFFFE},  // past the longest wait: capped, never wrapped
      {0xFFFFFFFFu, 0xFFFFFFFF, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    const uint32_t seconds = VerifyIntervalSeconds(c.stored);
    EXPECT_EQ(seconds, c.seconds) << c.stored.value_or(-1);
    EXPECT_EQ(VerifyIntervalMilliseconds(seconds), c.milliseconds) << seconds;
  }
}

TEST_F(VerificationWorkerTest, AnIntervalOfZeroWaitsTheDefaultAndStopsFromAnotherThread) {
  m_interval = 0;
  m_worker.StartWorker(true);
  AwaitPasses(1);  // and waits: no pass after pass
  m_clock.Advance(599'000);
  ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));
  EXPECT_EQ(m_worker.CompletedPasses(), 1u);
  m_clock.Advance(1'000);
  AwaitPasses(2);
  std::thread stopper([this] { m_worker.StopWorker(); });
  std::thread rechecker([this] {
    for (int i = 0; i < 10; ++i) m_worker.RequestRecheck();
  });
  rechecker.join();
  stopper.join();
  EXPECT_FALSE(m_worker.IsRunning());
}

}  // namespace
}  // namespace Vexo::Decoy
