// The written-by-tracked-process checks of an operation: the path record's
// mark, the process history's writers by MD5 and by path, the poll while the
// history may still learn of a write, and the answers that end it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "controller/rules/deep_hardening_config.h"
#include "controller/util/text/text_encoding.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

constexpr uint64_t kTrackedMark = 0x10;
constexpr uint64_t kPollUnanswered = 0x4000000;

class TrackedCheckServices final : public OperationServices {
 public:
  TrackedCheckServices() { m_previous = InstallOperationServices(this); }
  ~TrackedCheckServices() override { InstallOperationServices(m_previous); }
  TrackedCheckServices(const TrackedCheckServices&) = delete;
  TrackedCheckServices& operator=(const TrackedCheckServices&) = delete;

  int32_t FindExistingPathRecord(uint64_t key, PathRecord** out) override {
    ++pathLookups;
    const auto known = paths.find(key);
    if (known == paths.end()) return static_cast<int32_t>(0x80000000u);
    *out = known->second.AsPath();
    return 0;
  }
  uint64_t PathRecordFlags(PathRecord* record) override { return FakeRecord::Of(record).flags; }
  void ReleasePathRecord(PathRecord* /*record*/, uint32_t /*state*/) override {}
  void ReleaseFileRecord(FileRecord* /*record*/, uint32_t /*state*/) override {}
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* record) override { return FakeRecord::Of(record).md5; }
  // The file records' flag words, under one lock: operations on several
  // threads share them. While `pairedReads` is above 0, each read answers
  // the word as it found it only once another read has found it too
  // (counted down), so that two operations both see it before either of
  // them changes it.
  uint64_t FileRecordFlags(FileRecord* record) override {
    std::unique_lock hold(m_flagsLock);
    const uint64_t flags = FakeRecord::Of(record).flags;
    if (pairedReads > 0) {
      const int round = m_readsWaiting++ / 2;
      m_pairArrived.notify_all();
      m_pairArrived.wait(hold, [&] { return m_readsWaiting >= 2 * (round + 1); });
      --pairedReads;
    }
    return flags;
  }
  void SetFileRecordFlagBits(FileRecord* record, uint64_t bits) override {
    std::lock_guard hold(m_flagsLock);
    FakeRecord::Of(record).flags |= bits;
  }
  bool ClaimFileRecordFlagBits(FileRecord* record, uint64_t bits) override {
    std::lock_guard hold(m_flagsLock);
    uint64_t& flags = FakeRecord::Of(record).flags;
    if ((flags & bits) != 0) return false;
    flags |= bits;
    return true;
  }
  bool ProcessHistoryAvailable() override { return historyAvailable; }
  uint32_t HistoryWritersOfHash(const std::array<uint8_t, 16>& /*md5*/,
                                std::vector<std::pair<std::u16string, uint64_t>>& out) override {
    out = writers;
    return 0;
  }
  bool PathHistoryWriterProcess(std::u16string_view /*path*/, std::u16string& image, uint64_t& key) override {
    image = pathWriter;
    key = pathWriterKey;
    return !pathWriter.empty();
  }
  void WriteAvOperationLine(COperationInfoBase& /*operation*/, uint32_t recordType) override {
    EXPECT_EQ(recordType, 0x666u);
    ++avLines;
  }
  bool QueuesStopped() override { return stopped; }
  bool IsGlobalSwitchOn() override { return true; }
  bool IsBehaviourSwitchOn(std::u16string_view behaviour) override { return behaviour == u"1001"; }

  std::map<uint64_t, FakeRecord> paths;
  std::atomic<int> pathLookups{0};
  int pairedReads = 0;
  bool historyAvailable = true;
  std::vector<std::pair<std::u16string, uint64_t>> writers;
  std::u16string pathWriter;
  uint64_t pathWriterKey = 0;
  int avLines = 0;
  std::atomic<bool> stopped{false};

 private:
  OperationServices* m_previous = nullptr;
  std::mutex m_flagsLock;
  std::condition_variable m_pairArrived;
  int m_readsWaiting = 0;
};

class TrackedWriterChecksTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    config.L1 = {u"C:\\Users\\bob\\Downloads\\"};
    config.AddProcessToList(4242, 0);
    InstallDeepHardeningConfig(&config);
    operation = Operation({.operationType = 0});
    operation->SetObjectRecord(object.AsFile(), true);
  }
  void TearDown() override {
    operation->SetObjectRecord(nullptr, false);
    operation = nullptr;
    InstallDeepHardeningConfig(nullptr);
    OperationsTestBase::TearDown();
  }
  // Runs the whole check on another thread and moves the clock a step each
  // time it sleeps; answers the check's result and counts the steps.
  bool CheckWhilePolling(uint32_t stepMs, int& steps) {
    std::atomic<bool> done{false};
    bool answer = false;
    std::thread check([&] {
      uint64_t writer = 0;
      answer = operation->IsWrittenByTrackedProcess(kAliceProcess, writer, u"");
      done = true;
    });
    steps = 0;
    while (!done) {
      if (clock.Manual().WaiterCount() > 0) {
        const uint64_t ended = clock.Manual().WaitsEnded();
        clock.Advance(stepMs);
        ++steps;
        // The sleeper leaves its wait before the next step is counted.
        while (clock.Manual().WaitsEnded() == ended) std::this_thread::yield();
      } else {
        std::this_thread::yield();
      }
    }
    check.join();
    return answer;
  }

  DeepHardeningConfig config;
  TrackedCheckServices checks;
  FakeRecord object{.md5 = {0xAB}};
  VexoPtr<COperationInfoBase> operation;
};

TEST_F(TrackedWriterChecksTest, AMarkedPathIsAnsweredInTheFirstRoundWithoutSleeping) {
  checks.paths[HashPathKey(operation->GetEvent()->GetTargetPath())].flags = kTrackedMark;
  int steps = -1;
  EXPECT_TRUE(CheckWhilePolling(1000, steps));
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(operation->GetOperationFlags() & 0x100, 0u) << "the poll flag is cleared again";
}

TEST_F(TrackedWriterChecksTest, AWriterOfTheContentFoundByItsMd5WritesItsLineOnce) {
  checks.writers = {{u"C:\\Windows\\explorer.exe", 77}, {u"C:\\Users\\bob\\Downloads\\dropper.exe", 88}};
  uint64_t writer = 0;
  EXPECT_TRUE(operation->IsWrittenByTrackedProcess(kAliceProcess, writer, u"C:\\Windows\\explorer.exe"));
  EXPECT_EQ(writer, 88u);
  EXPECT_EQ(operation->GetWriterText(), u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(operation->GetWriterProcessUid(), kAliceProcess);
  EXPECT_TRUE(operation->IsWrittenByTrackedProcess(kAliceProcess, writer, u"C:\\Windows\\explorer.exe"));
  EXPECT_EQ(checks.avLines, 1);
  // A tracked process counts as well as a listed folder.
  checks.writers = {{u"C:\\Windows\\explorer.exe", 4242}};
  writer = 0;
  EXPECT_TRUE(operation->FindTrackedWriterByHash(u"", 0, &writer));
  EXPECT_EQ(writer, 4242u);
}

TEST_F(TrackedWriterChecksTest, TheHistoryOfThePathNamesTheWriterWhileWaiting) {
  checks.pathWriter = u"C:\\Users\\bob\\Downloads\\dropper.exe";
  checks.pathWriterKey = 88;
  int steps = -1;
  EXPECT_TRUE(CheckWhilePolling(1000, steps));
  EXPECT_EQ(steps, 0);
}

TEST_F(TrackedWriterChecksTest, WithoutAnyAnswerThePollSleepsSixTimesAndMarksTheFile) {
  checks.historyAvailable = false;
  int steps = -1;
  // The poll's mark then answers through the global and "1001" switches.
  EXPECT_TRUE(CheckWhilePolling(1000, steps));
  EXPECT_EQ(steps, 6);
  EXPECT_EQ(object.flags & (kPollUnanswered | 0x100), kPollUnanswered | 0x100);
  EXPECT_EQ(checks.pathLookups, 6);
}

TEST_F(TrackedWriterChecksTest, ADllLoadPollsFourTimesHalfASecond) {
  checks.historyAvailable = false;
  auto load = Operation({.operationType = 3, .eventId = 42});
  load->SetObjectRecord(object.AsFile(), true);
  operation->SetObjectRecord(nullptr, false);
  operation = load;
  int steps = -1;
  CheckWhilePolling(500, steps);
  EXPECT_EQ(steps, 4);
}

TEST_F(TrackedWriterChecksTest, ASecondOperationOnAFileBeingPolledDoesNotWait) {
  object.flags = 0x100;
  checks.historyAvailable = false;
  int steps = -1;
  EXPECT_FALSE(CheckWhilePolling(1000, steps));
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(checks.pathLookups, 0);
}

// Two operations on one new file at once, both finding its mark clear: the
// mark is tested and set in one step, so only one of them polls.
TEST_F(TrackedWriterChecksTest, OfTwoOperationsThatFindAFileClearAtOnceOnlyOnePolls) {
  checks.historyAvailable = false;
  checks.stopped = true;  // the poll ends after its first round
  clock.Manual().Advance(1000);
  auto second = Operation({.operationType = 0, .eventId = 42});
  second->SetObjectRecord(object.AsFile(), true);
  checks.pairedReads = 2;
  bool polled[2] = {false, false};
  std::thread first([&] { operation->WaitForTrackedWriter(kAliceProcess, u"", polled[0]); });
  std::thread other([&] { second->WaitForTrackedWriter(kAliceProcess, u"", polled[1]); });
  first.join();
  other.join();
  EXPECT_NE(polled[0], polled[1]) << "exactly one polls";
  EXPECT_EQ(checks.pathLookups, 1);
  EXPECT_EQ(object.flags & (kPollUnanswered | 0x100), kPollUnanswered | 0x100);
  second->SetObjectRecord(nullptr, false);
}

TEST_F(TrackedWriterChecksTest, AStoppingControllerEndsThePollAtOnce) {
  checks.historyAvailable = false;
  checks.stopped = true;
  int steps = -1;
  CheckWhilePolling(1000, steps);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(checks.pathLookups, 1);
}

TEST_F(TrackedWriterChecksTest, TheActingImagesFolderCountsOnlyAfterAPoll) {
  EXPECT_FALSE(operation->IsImageInTrackedFolder(true)) << "explorer.exe is in no listed folder";
  config.L1.push_back(u"C:\\Windows\\");
  EXPECT_TRUE(operation->IsImageInTrackedFolder(true));
  EXPECT_FALSE(operation->IsImageInTrackedFolder(false));
}

}  // namespace
}  // namespace OperationsTest
