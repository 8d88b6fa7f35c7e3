// The library's status worker (monitors/status_worker.h), replaced under a
// lock while operation threads ask it for intervals and queue items. The
// slot is part of the library's shared state; the worker it holds is made
// and stopped by the monitors above it.
#pragma once

#include <memory>
#include <mutex>

namespace Vexo::Controller {

class StatusWorker;

class StatusWorkerSlot {
 public:
  std::shared_ptr<StatusWorker> Held() const;
  // Holds `worker` (null: none) and answers the one held before.
  std::shared_ptr<StatusWorker> Hold(std::shared_ptr<StatusWorker> worker);

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<StatusWorker> m_worker;
};

}  // namespace Vexo::Controller
