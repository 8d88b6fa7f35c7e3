// A queue of tasks with its own thread: pushed tasks are handed, one after
// the other, to every registered handler in registration order. A pass drains
// the queue (tasks pushed during it included, and tasks pushed before the
// start). The stop is looked at before each task, and a handler's pauses
// (Pause) end at once when the queue stops, so Stop waits for at most the
// task in hand and never for a pause.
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

  TaskQueue();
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

  // For the handlers: waits `milliseconds` on the process clock, or less when
  // the queue stops meanwhile. True when the whole pause passed, false when
  // the queue stops (the handler then gives the task up).
  bool Pause(uint32_t milliseconds);
  bool Stopping() const { return m_stop.load(); }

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
  // Manual-reset, made with the queue: set by Stop, reset by Start; the
  // handlers' pauses wait on it.
  ZTLP_HANDLE m_stopEvent = nullptr;
  std::vector<Handler> m_handlers;
};

}  // namespace Vexo::Decoy
