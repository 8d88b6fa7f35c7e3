#include "decoy/task_queue.h"

namespace Vexo::Decoy {

TaskQueue::~TaskQueue() {
  Stop();
  DropTasksAndHandlers();
}

void TaskQueue::Push(std::shared_ptr<AbstractTask> task) {
  {
    std::lock_guard lock(m_queueLock);
    m_pending.push_back(std::move(task));
  }
  std::lock_guard lock(m_signalLock);
  m_signalled = true;
  m_signalCv.notify_one();
}

void TaskQueue::RegisterHandler(Handler handler) { m_handlers.push_back(std::move(handler)); }

void TaskQueue::Start() {
  std::lock_guard guard(m_startStopLock);
  if (m_thread.joinable()) {
    return;
  }
  {
    std::lock_guard lock(m_signalLock);
    m_signalled = false;
    m_stop = false;
  }
  m_thread = std::thread([this] { Run(); });
}

void TaskQueue::Stop() {
  std::lock_guard guard(m_startStopLock);
  if (!m_thread.joinable()) {
    return;
  }
  {
    std::lock_guard lock(m_signalLock);
    m_stop = true;
    m_signalled = true;
    m_signalCv.notify_one();
  }
  m_thread.join();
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

void TaskQueue::Run() {
  for (;;) {
    {
      std::unique_lock lock(m_signalLock);
      m_signalCv.wait(lock, [this] { return m_signalled; });
      m_signalled = false;
      if (m_stop) {
        return;
      }
    }
    while (std::shared_ptr<AbstractTask> task = Pop()) {
      for (const Handler& handler : m_handlers) {
        handler(task);
      }
    }
  }
}

}  // namespace Vexo::Decoy
