/*
 * Guards one shared worker pointer with a mutex: Held copies it out, and Hold swaps a new one in
 * and returns the previous one.
 */
#include "controller/core/shared/status_worker_slot.h"

#include <utility>

namespace Vexo::Controller {

std::shared_ptr<StatusWorker> StatusWorkerSlot::Held() const {
  std::lock_guard hold(m_mutex);
  return m_worker;
}

std::shared_ptr<StatusWorker> StatusWorkerSlot::Hold(std::shared_ptr<StatusWorker> worker) {
  std::lock_guard hold(m_mutex);
  std::swap(m_worker, worker);
  return worker;
}

}  // namespace Vexo::Controller
