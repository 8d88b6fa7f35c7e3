// A queue of tasks with its own thread: pushed tasks are handed, one after
// the other, to every registered handler in registration order. A pass drains
// the queue (tasks pushed during it included); the stop is looked at between
// passes, so Stop waits for the running pass.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "decoy/decoy_tasks.h"
#include "platform/maker/kvztlp/kvztlp.h"

namespace Vexo::Decoy {

class TaskQueue {
 public:
  using Handler = std::function<void(const std::shared_ptr<AbstractTask>&)>;

  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  ~TaskQueue();

  // Appends the task and wakes the thread (a task pushed before Start waits).
  void Push(std::shared_ptr<AbstractTask> task);
  // Only before Start.
  void RegisterHandler(Handler handler);
  // Starts the thread when none runs.
  void Start();
  // Stops and joins the thread when one runs.
  void Stop();
  // Forgets the pending tasks and the handlers (after Stop).
  void DropTasksAndHandlers();
  size_t PendingCount() const;

 private:
  static uint32_t ThreadProcedure(void* queue);
  void Run();
  std::shared_ptr<AbstractTask> Pop();

  mutable std::mutex m_queueLock;
  std::deque<std::shared_ptr<AbstractTask>> m_pending;
  std::mutex m_startStopLock;
  // The queue thread and its auto-reset wake-up event, made at start and
  // closed at stop (the platform-call library's, so that a host driving the
  // clock sees the thread idle while it waits).
  ZTLP_HANDLE m_thread = nullptr;
  std::atomic<ZTLP_HANDLE> m_event{nullptr};
  std::atomic<bool> m_stop{false};
  std::vector<Handler> m_handlers;
};

}  // namespace Vexo::Decoy
