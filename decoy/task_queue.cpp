/*
 * Runs pushed tasks on one worker thread, handing each task in push order to every registered
 * handler in turn. Push appends under the queue lock and signals the wake event that Start
 * creates. The worker drains the queue and then waits on that event. A separate stop event, made
 * once in the constructor, lets Pause end early. Stop sets the flag and both events, joins the
 * thread and closes the wake event, and Start and Stop are serialised by their own lock.
 */
#include "decoy/task_queue.h"

#include "decoy/decoy_trace.h"

namespace Vexo::Decoy {

TaskQueue::TaskQueue() {
  // The stop event lives as long as the object; Start resets it before each run.
  if (ZTLP_CreateEvent_TC(&m_stopEvent, 1, 0, 0, 0) != 0) {
    m_stopEvent = nullptr;  // pauses then sleep; traced when one is asked
  }
}

TaskQueue::~TaskQueue() {
  Stop();
  DropTasksAndHandlers();
  if (m_stopEvent != nullptr) {
    ZTLP_CloseHandle_TC(m_stopEvent, 0, 0, 0);
  }
}

void TaskQueue::Push(std::shared_ptr<AbstractTask> task) {
  std::lock_guard lock(m_queueLock);
  m_pending.push_back(std::move(task));
  // Signalled under the queue lock, so that Stop cannot close the event in
  // between.
  if (ZTLP_HANDLE event = m_event.load()) {
    ZTLP_SetEvent_TC(event, 0, 0);
  }
}

// The worker reads m_handlers without the queue lock, so handlers are registered before Start.
void TaskQueue::RegisterHandler(Handler handler) { m_handlers.push_back(std::move(handler)); }

void TaskQueue::Start() {
  std::lock_guard guard(m_startStopLock);
  // A second Start while the thread exists does nothing.
  if (m_thread != nullptr) {
    return;
  }
  ZTLP_HANDLE event = nullptr;
  if (ZTLP_CreateEvent_TC(&event, 0, 0, 0, 0) != 0) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgTaskQueue, "task queue: no event");
    return;
  }
  // The flag and the stop event are reset before the thread starts, so a queue stopped before can
  // run again.
  m_stop = false;
  if (m_stopEvent != nullptr) {
    ZTLP_ResetEvent_TC(m_stopEvent, 0, 0);
  }
  m_event = event;
  if (ZTLP_ThreadCreate_cdecl_TC(&m_thread, &TaskQueue::ThreadProcedure, this, 0, 0, 0) != 0) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgTaskQueue, "task queue: no thread");
    m_thread = nullptr;
    // The wake event is closed under the queue lock, the same lock Push holds while reading it.
    std::lock_guard lock(m_queueLock);
    ZTLP_CloseHandle_TC(m_event.exchange(nullptr), 0, 0, 0);
  }
}

void TaskQueue::Stop() {
  std::lock_guard guard(m_startStopLock);
  if (m_thread == nullptr) {
    return;
  }
  // The flag is set before the events, so the worker, woken from either wait, sees it and leaves.
  m_stop = true;
  if (m_stopEvent != nullptr) {
    ZTLP_SetEvent_TC(m_stopEvent, 0, 0);
  }
  ZTLP_SetEvent_TC(m_event.load(), 0, 0);
  // The join has no time limit: a handler that never returns holds Stop.
  ZTLP_WaitForSingleObject_TC(m_thread, ZTLP_INFINITE, 0, 0, 0);
  ZTLP_CloseHandle_TC(m_thread, 0, 0, 0);
  m_thread = nullptr;
  std::lock_guard lock(m_queueLock);
  ZTLP_CloseHandle_TC(m_event.exchange(nullptr), 0, 0, 0);
}

void TaskQueue::DropTasksAndHandlers() {
  std::lock_guard lock(m_queueLock);
  m_pending.clear();
  m_handlers.clear();
}

size_t TaskQueue::PendingCount() const {
  std::lock_guard lock(m_queueLock);
  return m_pending.size();
}

std::shared_ptr<AbstractTask> TaskQueue::Pop() {
  std::lock_guard lock(m_queueLock);
  if (m_pending.empty()) {
    return nullptr;
  }
  std::shared_ptr<AbstractTask> task = std::move(m_pending.front());
  m_pending.pop_front();
  return task;
}

uint32_t TaskQueue::ThreadProcedure(void* queue) {
  static_cast<TaskQueue*>(queue)->Run();
  return 0;
}

// Returns true only when the full time passed without a stop; false tells the caller to abandon
// its work.
bool TaskQueue::Pause(uint32_t milliseconds) {
  if (m_stop) {
    return false;
  }
  if (m_stopEvent == nullptr) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgTaskQueue, "task queue: no stop event, plain sleep");
    ZTLP_Sleep_TC(milliseconds);
    return !m_stop;
  }
  const uint32_t result = ZTLP_WaitForSingleObject_TC(m_stopEvent, milliseconds, 0, 0, 0);
  return result == ZTLP_WAIT_TIMEOUT && !m_stop;
}

void TaskQueue::Run() {
  // Tasks pushed before the start are handled at once: their push signalled
  // no event.
  for (;;) {
    while (!m_stop) {
      std::shared_ptr<AbstractTask> task = Pop();
      if (!task) {
        break;
      }
      for (const Handler& handler : m_handlers) {
        handler(task);
      }
    }
    if (m_stop) {
      break;
    }
    // A push made between draining and this wait has already signalled the event, which stays set
    // until this wait, so the task is not missed.
    if (ZTLP_WaitForSingleObject_TC(m_event.load(), ZTLP_INFINITE, 0, 0, 0) != ZTLP_WAIT_OBJECT_0) {
      DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgTaskQueue, "task queue: the wait failed");
      m_stop = true;
      break;
    }
  }
}

}  // namespace Vexo::Decoy
