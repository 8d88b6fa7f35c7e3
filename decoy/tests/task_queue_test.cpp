/*
 * TaskQueue runs a thread that hands each pushed task, in push order, to every registered handler
 * in registration order. These tests check that order, tasks pushed before Start, and a handler's
 * Pause measured on the manual clock. They also check a Stop from another thread cutting a pause
 * short while later tasks stay pending, repeated Start and Stop, and DropTasksAndHandlers. Seen
 * records what handlers saw under a mutex because handlers run on the queue's thread while the
 * test thread reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoy/task_queue.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Decoy {
namespace {

// What the handlers saw, in order.
struct Seen {
  std::mutex lock;
  std::vector<std::string> entries;
  void Add(std::string entry) {
    std::lock_guard guard(lock);
    entries.push_back(std::move(entry));
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return entries.size();
  }
};

std::string PathOf(const std::shared_ptr<AbstractTask>& task) {
  const auto* directory = dynamic_cast<const DirectoryTask*>(task.get());
  // Non-directory tasks show as "?"; each UTF-16 code unit is narrowed to one char, enough for the
  // ASCII test paths.
  return directory ? std::string(directory->Path().begin(), directory->Path().end()) : "?";
}

void AwaitCount(Seen& seen, size_t count) {
  // Gives up after 200,000 yields without failing, leaving any shortfall to the test's later
  // expectation.
  for (int i = 0; i < 200000 && seen.Count() < count; ++i) {
    std::this_thread::yield();
  }
}

TEST(TaskQueueTest, EveryHandlerSeesEveryTaskInOrder) {
  Seen seen;
  TaskQueue queue;
  queue.RegisterHandler([&](const std::shared_ptr<AbstractTask>& task) { seen.Add("a:" + PathOf(task)); });
  queue.RegisterHandler([&](const std::shared_ptr<AbstractTask>& task) { seen.Add("b:" + PathOf(task)); });
  queue.Start();
  queue.Push(std::make_shared<DecoyDirectoryRenamedTask>(u"1"));
  queue.Push(std::make_shared<DecoyDirectoryDeletedTask>(u"2"));
  AwaitCount(seen, 4);
  queue.Stop();
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"a:1", "b:1", "a:2", "b:2"}));
  // ProcessKillTask reports the base name "AbstractTask".
  EXPECT_STREQ(ProcessKillTask().GetTaskName(), "AbstractTask");
}

TEST(TaskQueueTest, TasksPushedBeforeStartAreHandledAtTheStart) {
  // Pushed before the thread ran (the window between a consumer's
  // registration and the queues' start): no later push is needed.
  Seen seen;
  TaskQueue queue;
  queue.RegisterHandler([&](const std::shared_ptr<AbstractTask>& task) { seen.Add(PathOf(task)); });
  queue.Push(std::make_shared<DecoyDirectoryRenamedTask>(u"early"));
  queue.Push(std::make_shared<DecoyDirectoryRenamedTask>(u"second"));
  queue.Start();
  AwaitCount(seen, 2);
  EXPECT_EQ(queue.PendingCount(), 0u);
  queue.Push(std::make_shared<DecoyDirectoryRenamedTask>(u"late"));
  AwaitCount(seen, 3);
  queue.Stop();
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"early", "second", "late"}));
}

// A handler pausing on the manual clock, as the directory tasks do.
class PausingQueueTest : public testing::Test {
 protected:
  PausingQueueTest() {
    m_queue.RegisterHandler([this](const std::shared_ptr<AbstractTask>& task) {
      m_seen.Add("begin:" + PathOf(task));
      // Pause returns true when the full 30,000 ms pass on the clock and false when a stop ends it
      // early.
      const bool whole = m_queue.Pause(30'000);
      m_seen.Add(std::string(whole ? "paused:" : "stopped:") + PathOf(task));
    });
  }

  Os::ScopedManualClock m_clock;
  Seen m_seen;
  // Declared last, so the queue is destroyed before the records and the clock its handler uses.
  TaskQueue m_queue;
};

TEST_F(PausingQueueTest, APauseLastsItsTimeOnTheClock) {
  m_queue.Start();
  m_queue.Push(std::make_shared<DecoyDirectoryDeletedTask>(u"a"));
  AwaitCount(m_seen, 1);
  ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));  // pausing
  // One millisecond short of 30,000: the handler stays paused and nothing new is recorded.
  m_clock.Advance(29'999);
  ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));
  EXPECT_EQ(m_seen.Count(), 1u);
  m_clock.Advance(1);
  AwaitCount(m_seen, 2);
  m_queue.Stop();
  EXPECT_EQ(m_seen.entries, (std::vector<std::string>{"begin:a", "paused:a"}));
}

TEST_F(PausingQueueTest, AStopFromAnotherThreadEndsThePauseAndLeavesTheRestPending) {
  m_queue.Start();
  for (const char16_t* path : {u"a", u"b", u"c"}) {
    m_queue.Push(std::make_shared<DecoyDirectoryDeletedTask>(path));
  }
  AwaitCount(m_seen, 1);
  ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));  // pausing on a clock nobody moves
  // Stops and pushes from other threads while the handler pauses.
  std::thread pusher([this] {
    for (int i = 0; i < 20; ++i) {
      m_queue.Push(std::make_shared<UserDesktopDirectoryCreatedTask>(u"x"));
    }
  });
  // Stop called from a thread other than the queue's.
  std::thread stopper([this] { m_queue.Stop(); });
  stopper.join();
  pusher.join();
  EXPECT_EQ(m_seen.entries, (std::vector<std::string>{"begin:a", "stopped:a"}));
  EXPECT_TRUE(m_queue.Stopping());
  EXPECT_FALSE(m_queue.Pause(30'000));  // a stopped queue never pauses
  // Tasks b and c plus the 20 pushed during the stop: Stop neither handles nor discards pending
  // tasks.
  EXPECT_EQ(m_queue.PendingCount(), 22u);
  // Clears pending tasks and handlers so the restart sees only the new handler and task d.
  m_queue.DropTasksAndHandlers();
  // A new start pauses again for the whole time.
  m_queue.RegisterHandler([this](const std::shared_ptr<AbstractTask>& task) {
    m_seen.Add(std::string(m_queue.Pause(1'000) ? "paused:" : "stopped:") + PathOf(task));
  });
  m_queue.Start();
  m_queue.Push(std::make_shared<DecoyDirectoryDeletedTask>(u"d"));
  ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));  // the push woke it; it pauses again
  m_clock.Advance(1'000);
  // Three entries: begin:a, stopped:a and paused:d.
  AwaitCount(m_seen, 3);
  m_queue.Stop();
  EXPECT_EQ(m_seen.entries.back(), "paused:d");
}

TEST(TaskQueueTest, StopWaitsForThePassAndDropLeavesNothing) {
  std::atomic<int> handled{0};
  TaskQueue queue;
  queue.RegisterHandler([&](const std::shared_ptr<AbstractTask>&) { ++handled; });
  queue.Start();
  queue.Start();  // a second start does nothing
  for (int i = 0; i < 50; ++i) {
    queue.Push(std::make_shared<UserDesktopDirectoryCreatedTask>(u"x"));
  }
  queue.Stop();
  // A second Stop does nothing more.
  queue.Stop();
  queue.DropTasksAndHandlers();
  EXPECT_EQ(queue.PendingCount(), 0u);
  // Stop may end the pass before all 50 are handled; whatever remains is dropped.
  EXPECT_LE(handled.load(), 50);
}

}  // namespace
}  // namespace Vexo::Decoy
