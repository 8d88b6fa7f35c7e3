// The named work queues on the manual clock: pacing and warning mode, acts,
// retries and log hand-overs, readiness of the remote shell host, minimum
// age, flush, the drain of the stop and pushes from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/core/queues/work_queue.h"
#include "controller/operations/tests/operations_test_support.h"

namespace Vexo::Controller {
namespace {

using OperationsTest::Notified;

constexpr uint32_t kStatusOther = 0x80000001;

// An operation whose act answers a scripted status.
class ScriptedOperation final : public COperationInfoBase {
 public:
  explicit ScriptedOperation(uint32_t status) : COperationInfoBase(7, true, false), m_status(status) {}
  uint32_t Act() override {
    acts.fetch_add(1);
    COperationInfoBase::Act();
    return m_status;
  }
  std::atomic<uint32_t> acts{0};

 private:
  uint32_t m_status;
};

// An operation whose act does not end until the test lets it (a host that
// does not answer).
class BlockingOperation final : public COperationInfoBase {
 public:
  BlockingOperation() : COperationInfoBase(7, true, false) {}
  uint32_t Act() override {
    COperationInfoBase::Act();
    std::unique_lock hold(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_letGo; });
    return 0;
  }
  bool AwaitEntered() {
    std::unique_lock hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_entered; });
  }
  void LetGo() {
    std::lock_guard hold(m_mutex);
    m_letGo = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_letGo = false;
};

class WorkQueueTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    SetLogHandOverObserverForTesting([this](COperationInfoBase*) { logged.fetch_add(1); });
  }
  void TearDown() override {
    SetLogHandOverObserverForTesting(nullptr);
    OperationsTestBase::TearDown();
  }

  // Waits until the worker of `queue` made its first pass and sleeps on the
  // clock again (before that it may still be waiting to be started).
  void AwaitFirstPass(CQueue& queue) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.Passes() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_NE(queue.Passes(), 0u);
    ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  }

  // Lets the worker of `queue` make one pass after `ms` more of the clock.
  void RunPass(CQueue& queue, uint64_t ms = kQueuePeriodAtRest) {
    ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
    const uint64_t before = queue.Passes();
    clock.Manual().Advance(ms);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.Passes() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_NE(queue.Passes(), before);
  }

  static VexoPtr<ScriptedOperation> Scripted(uint32_t status) {
    return VexoPtr<ScriptedOperation>::Adopt(new ScriptedOperation(status));
  }
  // A scripted operation with the event of `what`.
  static VexoPtr<ScriptedOperation> ScriptedFrom(const Notified& what, uint32_t status) {
    auto operation = Scripted(status);
    auto notification = Notification(what);
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }

  std::atomic<uint32_t> logged{0};
};

TEST(QueuePacingTest, BatchAndSleepFollowTheBacklog) {
  struct Case {
    uint32_t processed, count, limit, seconds, batch;
  } cases[] = {
      {3000, 2001, 2000, 10, 91},  // backlog 4501, 451 a second
      {0, 2001, 2000, 0, 100},     // the same second as the warning began
      {0, 2001, 2000, 1, 301},
      {100, 8, 8, 100, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueueWarningBatch(c.processed, c.count, c.limit, c.seconds), c.batch) << c.processed << " " << c.seconds;
  }
  EXPECT_EQ(QueueWarningSleep(200, 50), 150u);
  EXPECT_EQ(QueueWarningSleep(200, 200), 0u);  // exactly the period
  EXPECT_EQ(QueueWarningSleep(200, 250), 1u);  // overran it
}

TEST_F(WorkQueueTest, LimitZeroMeansTwoHundredThousand) {
  COpQueue queue(u"AsyncOpQ", 0, 0);
  EXPECT_EQ(queue.Limit(), kQueueDefaultLimit);
  EXPECT_FALSE(queue.IsKeyed());
  COpQueue keyed(u"AsyncICQUncached", 50000, 180);
  EXPECT_TRUE(keyed.IsKeyed());
}

TEST_F(WorkQueueTest, WarningModeBeginsPastHalfTheLimitAndEndsBelowAQuarter) {
  COpQueue queue(u"AsyncOpQ", 8, 0);
  AwaitFirstPass(queue);
  std::vector<VexoPtr<ScriptedOperation>> operations;
  for (int i = 0; i < 9; ++i) operations.push_back(Scripted(0));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.PushLimited(operations[i].get(), false));
  EXPECT_FALSE(queue.InWarning());
  EXPECT_EQ(queue.Period(), kQueuePeriodAtRest);
  ASSERT_TRUE(queue.PushLimited(operations[4].get(), false));  // 5 > 8 / 2
  EXPECT_TRUE(queue.InWarning());
  EXPECT_EQ(queue.Period(), kQueuePeriodWarning);
  EXPECT_EQ(queue.Batch(), 1u);
  for (int i = 5; i < 9; ++i) ASSERT_TRUE(queue.PushLimited(operations[i].get(), false));
  // Over the limit in the second the warning began.
  EXPECT_EQ(queue.Batch(), 100u);
  EXPECT_TRUE(queue.LimitReported());
  RunPass(queue);
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(logged.load(), 9u);
  EXPECT_FALSE(queue.InWarning());
  EXPECT_EQ(queue.Period(), kQueuePeriodAtRest);
  EXPECT_EQ(queue.Batch(), 1u);
  EXPECT_FALSE(queue.LimitReported());
}

TEST_F(WorkQueueTest, ActsLogsAndRetriesAtMostFourTimes) {
  struct Case {
    uint32_t status;
    uint32_t acts;
    uint32_t logs;
  } cases[] = {
      {0, 1, 1},
      {kOperationActAgain, kQueueMaxActs, 0},
      {kStatusOther, 1, 0},
  };
  for (const Case& c : cases) {
    logged.store(0);
    COpQueue queue(u"AsyncOpQ", 2000, 0);
    AwaitFirstPass(queue);
    auto operation = Scripted(c.status);
    ASSERT_TRUE(queue.PushLimited(operation.get(), false));
    EXPECT_EQ(operation->ReferenceCount(), 2);
    RunPass(queue);
    EXPECT_EQ(operation->acts.load(), c.acts) << std::hex << c.status;
    EXPECT_EQ(logged.load(), c.logs) << std::hex << c.status;
    // A failed act commits its scope as not written, which leaves it open.
    EXPECT_FALSE(operation->GetEventLogScope().IsCommitted()) << std::hex << c.status;
    EXPECT_EQ(operation->ReferenceCount(), 1);
  }
}

TEST_F(WorkQueueTest, RemoteShellHostWaitsForItsOriginUpTo8000Seconds) {
  COpQueue queue(u"SyncOpQ", 2000, 0);
  AwaitFirstPass(queue);
  auto waiting = ScriptedFrom(Notified{.operationType = 0,
                                       .target = u"C:\\Windows\\System32\\wsmprovhost.exe",
                                       .image = u"C:\\Windows\\System32\\WSMPROVHOST.EXE"},
                              0);
  ASSERT_EQ(waiting->GetKind(), 0u);
  auto other = ScriptedFrom(Notified{.operationType = 0, .target = u"C:\\Windows\\notepad.exe"}, 0);
  ASSERT_TRUE(queue.PushLimited(waiting.get(), false));
  ASSERT_TRUE(queue.PushLimited(other.get(), false));
  RunPass(queue);  // 1 s: the shell host goes to the tail
  EXPECT_EQ(waiting->acts.load(), 0u);
  RunPass(queue);  // 2 s
  EXPECT_EQ(other->acts.load(), 1u);
  EXPECT_EQ(waiting->acts.load(), 0u);
  RunPass(queue, 7998 * 1000);  // 8000 s are not more than 8000 s
  EXPECT_EQ(waiting->acts.load(), 0u);
  EXPECT_EQ(queue.Count(), 1u);
  RunPass(queue);
  EXPECT_EQ(waiting->acts.load(), 1u);
  EXPECT_EQ(queue.Count(), 0u);
}

TEST_F(WorkQueueTest, MinimumAgeHoldsBackUntilMoreThanItHasPassedExceptAtTheFront) {
  COpQueue queue(u"AgedQ", 2000, 180);
  AwaitFirstPass(queue);
  auto aged = Scripted(0);
  auto front = Scripted(0);
  ASSERT_TRUE(queue.PushLimited(aged.get(), false));
  ASSERT_TRUE(queue.PushLimited(front.get(), true));
  RunPass(queue);  // 1 s
  EXPECT_EQ(front->acts.load(), 1u);
  EXPECT_EQ(aged->acts.load(), 0u);
  RunPass(queue, 179 * 1000);  // 180 s
  EXPECT_EQ(aged->acts.load(), 0u);
  RunPass(queue);  // 181 s
  EXPECT_EQ(aged->acts.load(), 1u);
}

TEST_F(WorkQueueTest, FlushDiscardsWithoutActing) {
  // A minimum age keeps the entry from the worker until the flush.
  COpQueue queue(u"AsyncICQCached", 200000, 180);
  AwaitFirstPass(queue);
  auto operation = Scripted(0);
  ASSERT_TRUE(queue.PushLimited(operation.get(), false));
  queue.Flush();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(operation->ReferenceCount(), 1);
  EXPECT_EQ(operation->acts.load(), 0u);
}

TEST_F(WorkQueueTest, HeldKeyedQueueRefusesPushesUntilAFlush) {
  COpQueue queue(u"AsyncICQUncached", 50000, 180);
  auto operation = Scripted(0);
  ASSERT_TRUE(queue.PushLimited(operation.get(), false));
  queue.SetHold(true, COpQueue::AlwaysHold);
  EXPECT_FALSE(queue.PushLimited(operation.get(), false));
  EXPECT_EQ(queue.Count(), 1u);
  // A flush ends the hold with what was queued.
  queue.Flush();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_TRUE(queue.PushLimited(operation.get(), false));
  EXPECT_EQ(queue.Count(), 1u);
}

// Saving at the stop empties the keyed queue into the file (only data-control
// operations are written); a file that does not open keeps the contents.
TEST_F(WorkQueueTest, SavePendingEmptiesTheKeyedQueue) {
  COpQueue queue(u"AsyncICQUncached", 50000, 180);
  auto operation = Scripted(0);
  ASSERT_TRUE(queue.PushLimited(operation.get(), false));
  EXPECT_FALSE(queue.SavePending(u"C:\\Missing\\Folder\\pending.ci.tmp"));
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_TRUE(queue.SavePending(u"C:\\pending.ci.tmp"));
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(operation->ReferenceCount(), 1);
  EXPECT_EQ(operation->acts.load(), 0u);
}

// The stop drains every entry, ready or not, acting on and logging each;
// a retrying operation gets its four acts.
TEST_F(WorkQueueTest, DestructionDrainsEveryEntry) {
  auto plain = Scripted(0);
  auto retrying = Scripted(kOperationActAgain);
  auto shellHost = ScriptedFrom(Notified{.operationType = 0, .image = u"C:\\Windows\\System32\\wsmprovhost.exe"}, 0);
  {
    COpQueue queue(u"AsyncOpQ", 2000, 0);
    ASSERT_TRUE(queue.PushLimited(plain.get(), false));
    ASSERT_TRUE(queue.PushLimited(retrying.get(), false));
    ASSERT_TRUE(queue.PushLimited(shellHost.get(), false));
  }
  EXPECT_EQ(plain->acts.load(), 1u);
  EXPECT_EQ(retrying->acts.load(), kQueueMaxActs);
  EXPECT_EQ(shellHost->acts.load(), 1u);
  EXPECT_EQ(logged.load(), 2u);
  for (COperationInfoBase* operation :
       {static_cast<COperationInfoBase*>(plain.get()), static_cast<COperationInfoBase*>(retrying.get()),
        static_cast<COperationInfoBase*>(shellHost.get())}) {
    EXPECT_EQ(operation->ReferenceCount(), 1);
  }
}

// Pushes from four threads while the worker runs passes; the stop then
// drains the rest. Each operation is acted on and logged exactly once.
// The stop waits ten seconds of the clock for a worker in an act that does
// not end, then abandons it: the stop returns, the worker takes nothing more,
// and the kept queue is destroyed only once the worker has left.
TEST_F(WorkQueueTest, StopAbandonsAWorkerThatDoesNotEndWithinItsBound) {
  auto queue = std::make_unique<COpQueue>(u"AsyncOpQ", 2000, 0);
  AwaitFirstPass(*queue);
  auto blocking = VexoPtr<BlockingOperation>::Adopt(new BlockingOperation());
  auto waiting = Scripted(0);
  ASSERT_TRUE(queue->PushLimited(blocking.get(), false));
  ASSERT_TRUE(queue->PushLimited(waiting.get(), false));
  clock.Manual().Advance(kQueuePeriodAtRest);
  ASSERT_TRUE(blocking->AwaitEntered());

  std::atomic<bool> stopped{false};
  bool ended = true;
  std::thread stopper([&] {
    ended = queue->Stop();
    stopped.store(true);
  });
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));  // the stop; the worker is in the act
  clock.Manual().Advance(kQueueStopWaitMs - 1);
  clock.Manual().AwaitWokenWaiting();
  EXPECT_FALSE(stopped.load());
  clock.Manual().Advance(1);
  stopper.join();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(queue->Abandoned());

  KeepAbandonedQueue(std::move(queue));
  EXPECT_EQ(AbandonedQueueCount(), 1u);
  blocking->LetGo();
  EndAbandonedQueues();
  EXPECT_EQ(AbandonedQueueCount(), 0u);
  // The act in progress was logged; the operation behind it was flushed
  // with the queue, never acted on.
  EXPECT_EQ(logged.load(), 1u);
  EXPECT_EQ(waiting->acts.load(), 0u);
  EXPECT_EQ(waiting->ReferenceCount(), 1);
}

TEST_F(WorkQueueTest, PushesFromSeveralThreadsAreEachActedOnOnce) {
  constexpr int kPerThread = 200;
  std::vector<VexoPtr<ScriptedOperation>> operations;
  for (int i = 0; i < 4 * kPerThread; ++i) operations.push_back(Scripted(0));
  {
    COpQueue queue(u"AsyncOpQ", 2000, 0);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) queue.PushLimited(operations[t * kPerThread + i].get(), i % 7 == 0);
      });
    }
    std::thread ticker([&] {
      for (int i = 0; i < 20; ++i) {
        clock.Manual().Advance(kQueuePeriodAtRest);
        std::this_thread::yield();
      }
    });
    for (std::thread& producer : producers) producer.join();
    ticker.join();
  }
  EXPECT_EQ(logged.load(), static_cast<uint32_t>(4 * kPerThread));
  for (const auto& operation : operations) ASSERT_EQ(operation->acts.load(), 1u);
}

}  // namespace
}  // namespace Vexo::Controller
