#include "ioa/controller/spare_events.h"

#include <utility>

namespace Vexo::IoaController {

VexoPtr<CEventBase> SpareEvents::Take(EventClass eventClass) {
  const auto index = static_cast<size_t>(eventClass);
  if (index >= kClassCount) return nullptr;
  for (std::atomic<CEventBase*>& place : m_places[index]) {
    if (place.load(std::memory_order_relaxed) == nullptr) continue;
    // The event's fields were written by the thread that gave it back.
    if (CEventBase* event = place.exchange(nullptr, std::memory_order_acquire)) {
      return VexoPtr<CEventBase>::Adopt(event);
    }
  }
  return nullptr;
}

void SpareEvents::Give(EventClass eventClass, VexoPtr<CEventBase> event) {
  if (event == nullptr) return;
  const auto index = static_cast<size_t>(eventClass);
  if (index >= kClassCount) return;
  if (!event->HeldOnlyByCaller() || !event->ResetForReuse()) return;  // released by `event`
  for (std::atomic<CEventBase*>& place : m_places[index]) {
    if (place.load(std::memory_order_relaxed) != nullptr) continue;
    CEventBase* empty = nullptr;
    if (place.compare_exchange_strong(empty, event.get(), std::memory_order_release, std::memory_order_relaxed)) {
      static_cast<void>(event.Detach());  // the place owns the reference now
      return;
    }
  }
  // Every place is taken: the event is released.
}

void SpareEvents::Clear() {
  for (Places& places : m_places) {
    for (std::atomic<CEventBase*>& place : places) {
      if (CEventBase* event = place.exchange(nullptr, std::memory_order_acquire)) event->Release();
    }
  }
}

size_t SpareEvents::KeptCount() const {
  size_t count = 0;
  for (const Places& places : m_places) {
    for (const std::atomic<CEventBase*>& place : places) {
      if (place.load(std::memory_order_acquire) != nullptr) ++count;
    }
  }
  return count;
}

}  // namespace Vexo::IoaController
