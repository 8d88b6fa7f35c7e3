// The controller's holder of the host's analysis service. The holder is
// counted: the initialisation makes it and binds the service when the host
// offers it; the stop marks it unavailable, releases the service and lets go
// of the library's reference, while every request in flight (and every
// behaviour the host may still call back) keeps its own, so a waiting
// request never reads a freed holder.
#pragma once

#include <mutex>

#include "controller/events/analysis_requests.h"
#include "framework/vexo_interface.h"

namespace Vexo::Controller {

class ControllerAnalysisServiceSlot {
 public:
  // A new holder, unavailable until the host answers the service's id.
  void Open(IVexoInterface* host);
  // The stop begins: unavailable from now on, the service released.
  void MarkUnavailable();
  // The stop drains the queues: the service answers their acts for
  // `limitMs` more at most, so that a host that never answers holds no wait
  // beyond it.
  void LimitAvailability(uint32_t limitMs);
  // The library's reference goes (the holder lives on while a request
  // holds it).
  void Free();
  // The holder, counted for the caller; null before the initialisation and
  // after the stop freed it.
  SharedAnalysisServiceHolder Holder() const;

 private:
  mutable std::mutex m_mutex;
  SharedAnalysisServiceHolder m_holder;
};

// The loaded library's holder (see ControllerAnalysisServiceSlot::Holder):
// what the controller's layers pass to the analysis requests.
SharedAnalysisServiceHolder ControllerAnalysisService();

}  // namespace Vexo::Controller
