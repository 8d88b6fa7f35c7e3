/*
 * Keeps the library's counted holder of the host's analysis service behind a mutex. Open replaces
 * it, the stop calls go to whatever holder is current, and Free drops the library's reference.
 * Holder gives callers their own reference.
 */
#include "controller/core/shared/controller_analysis_service.h"

#include <memory>

#include "controller/core/shared/library_state.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {

void ControllerAnalysisServiceSlot::Open(IVexoInterface* host) {
  // The new holder is built outside the lock and stays unbound when the host offers no service.
  auto holder = std::make_shared<AnalysisServiceHolder>();
  IHostAnalysisService* given = nullptr;
  if (host != nullptr &&
      Succeeded(host->QueryInterface(IHostAnalysisService::kIid, reinterpret_cast<void**>(&given))) &&
      given != nullptr) {
    const auto service = VexoPtr<IHostAnalysisService>::Adopt(given);
    holder->Bind(service.get());
  }
  // Declared before the lock, previous is destroyed after the lock is released.
  SharedAnalysisServiceHolder previous;
  std::lock_guard lock(m_mutex);
  previous = std::move(m_holder);
  m_holder = std::move(holder);
  if (previous != nullptr) previous->MarkUnavailable();
}

void ControllerAnalysisServiceSlot::MarkUnavailable() {
  // Before Open or after Free there is no holder, and nothing happens.
  if (const SharedAnalysisServiceHolder holder = Holder(); holder != nullptr) holder->MarkUnavailable();
}

void ControllerAnalysisServiceSlot::LimitAvailability(uint32_t limitMs) {
  if (const SharedAnalysisServiceHolder holder = Holder(); holder != nullptr) holder->LimitAvailability(limitMs);
}

void ControllerAnalysisServiceSlot::Free() {
  SharedAnalysisServiceHolder released;  // the last reference may go outside the lock
  std::lock_guard lock(m_mutex);
  released = std::move(m_holder);
}

SharedAnalysisServiceHolder ControllerAnalysisServiceSlot::Holder() const {
  std::lock_guard lock(m_mutex);
  return m_holder;
}

SharedAnalysisServiceHolder ControllerAnalysisService() { return ControllerLibrary().analysisService.Holder(); }

}  // namespace Vexo::Controller
