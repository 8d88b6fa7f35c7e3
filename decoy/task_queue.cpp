#include "decoy/task_queue.h"

#include "decoy/decoy_trace.h"

namespace Vexo::Decoy {

TaskQueue::~TaskQueue() {
  Stop();
  DropTasksAndHandlers();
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

void TaskQueue::RegisterHandler(Handler handler) { m_handlers.push_back(std::move(handler)); }

void TaskQueue::Start() {
  std::lock_guard guard(m_startStopLock);
  if (m_thread != nullptr) {
    return;
  }
  ZTLP_HANDLE event = nullptr;
  if (ZTLP_CreateEvent_TC(&event, 0, 0, 0, 0) != 0) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgKill, "task queue: no event");
    return;
  }
  m_stop = false;
  m_event = event;
  if (ZTLP_ThreadCreate_cdecl_TC(&m_thread, &TaskQueue::ThreadProcedure, this, 0, 0, 0) != 0) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgKill, "task queue: no thread");
    m_thread = nullptr;
    std::lock_guard lock(m_queueLock);
    ZTLP_CloseHandle_TC(m_event.exchange(nullptr), 0, 0, 0);
  }
}

void TaskQueue::Stop() {
  std::lock_guard guard(m_startStopLock);
  if (m_thread == nullptr) {
    return;
  }
  m_stop = true;
  ZTLP_SetEvent_TC(m_event.load(), 0, 0);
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

void TaskQueue::Run() {
  while (!m_stop) {
    if (ZTLP_WaitForSingleObject_TC(m_event.load(), ZTLP_INFINITE, 0, 0, 0) != ZTLP_WAIT_OBJECT_0) {
      DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgKill, "task queue: the wait failed");
      m_stop = true;
      break;
    }
    if (m_stop) {
      break;
    }
    while (std::shared_ptr<AbstractTask> task = Pop()) {
      for (const Handler& handler : m_handlers) {
        handler(task);
      }
    }
  }
}

}  // namespace Vexo::Decoy
