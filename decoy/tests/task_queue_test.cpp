#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoy/task_queue.h"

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
  return directory ? std::string(directory->Path().begin(), directory->Path().end()) : "?";
}

void AwaitCount(Seen& seen, size_t count) {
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
  EXPECT_STREQ(ProcessKillTask().GetTaskName(), "AbstractTask");
}

TEST(TaskQueueTest, ATaskPushedBeforeStartWaitsForTheNextPush) {
  Seen seen;
  TaskQueue queue;
  queue.RegisterHandler([&](const std::shared_ptr<AbstractTask>& task) { seen.Add(PathOf(task)); });
  queue.Push(std::make_shared<DecoyDirectoryRenamedTask>(u"early"));
  queue.Start();
  EXPECT_EQ(queue.PendingCount(), 1u);
  queue.Push(std::make_shared<DecoyDirectoryRenamedTask>(u"late"));
  AwaitCount(seen, 2);
  queue.Stop();
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"early", "late"}));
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
  queue.Stop();
  queue.DropTasksAndHandlers();
  EXPECT_EQ(queue.PendingCount(), 0u);
  EXPECT_LE(handled.load(), 50);
}

}  // namespace
}  // namespace Vexo::Decoy
