#include "ioa/controller/spare_events.h"

#include <utility>

namespace Vexo::IoaController {

namespace {

// The mark of a reserved place: an address no event has, never followed.
char g_spareEventsReservedMark;

CEventBase* SpareEventsReserved() { return reinterpret_cast<CEventBase*>(&g_spareEventsReservedMark); }

}  // namespace

VexoPtr<CEventBase> SpareEvents::Take(EventClass eventClass) {
  const auto index = static_cast<size_t>(eventClass);
  if (index >= kClassCount) return nullptr;
  CEventBase* const reserved = SpareEventsReserved();
  VexoPtr<CEventBase> taken;
  VisitFromOwnPlace(m_places[index], [&](std::atomic<CEventBase*>& place) {
    CEventBase* event = place.load(std::memory_order_relaxed);
    if (event == nullptr || event == reserved) return false;
    // The event's fields were written by the thread that gave it back.
    if (!place.compare_exchange_strong(event, reserved, std::memory_order_acquire, std::memory_order_relaxed)) {
      return false;
    }
    event->m_sparePlace = &place;
    taken = VexoPtr<CEventBase>::Adopt(event);
    return true;
  });
  return taken;
}

std::atomic<CEventBase*>* SpareEvents::ReservedPlace(size_t index, CEventBase& event) {
  std::atomic<CEventBase*>* place = std::exchange(event.m_sparePlace, nullptr);
  if (place == nullptr) return nullptr;
  Places& places = m_places[index];
  // Only a place of this row: an event given to other spares than its own
  // is kept there like a new one.
  for (Place& candidate : places) {
    if (&candidate.event == place) return place;
  }
  return nullptr;
}

void SpareEvents::Give(EventClass eventClass, VexoPtr<CEventBase> event) {
  if (event == nullptr) return;
  const auto index = static_cast<size_t>(eventClass);
  if (index >= kClassCount) return;
  std::atomic<CEventBase*>* const reservedPlace = ReservedPlace(index, *event);
  if (!event->HeldOnlyByCaller() || !event->ResetForReuse()) {
    // Released by `event`; its place is free for others.
    if (reservedPlace != nullptr) reservedPlace->store(nullptr, std::memory_order_release);
    return;
  }
  if (reservedPlace != nullptr) {
    // No one else writes a reserved place: the event goes back with its
    // fields, the place owning the reference.
    reservedPlace->store(event.Detach(), std::memory_order_release);
    return;
  }
  VisitFromOwnPlace(m_places[index], [&](std::atomic<CEventBase*>& place) {
    if (place.load(std::memory_order_relaxed) != nullptr) return false;
    CEventBase* empty = nullptr;
    if (!place.compare_exchange_strong(empty, event.get(), std::memory_order_release, std::memory_order_relaxed)) {
      return false;
    }
    static_cast<void>(event.Detach());  // the place owns the reference now
    return true;
  });
  // When every place is taken, the event is released here.
}

void SpareEvents::Clear() {
  CEventBase* const reserved = SpareEventsReserved();
  for (Places& places : m_places) {
    for (Place& kept : places) {
      std::atomic<CEventBase*>& place = kept.event;
      // A reserved place stays reserved: its event still comes back there.
      CEventBase* event = place.load(std::memory_order_acquire);
      if (event == nullptr || event == reserved) continue;
      if (place.compare_exchange_strong(event, nullptr, std::memory_order_acquire, std::memory_order_relaxed)) {
        event->Release();
      }
    }
  }
}

size_t SpareEvents::KeptCount() const {
  CEventBase* const reserved = SpareEventsReserved();
  size_t count = 0;
  for (const Places& places : m_places) {
    for (const Place& place : places) {
      CEventBase* event = place.event.load(std::memory_order_acquire);
      if (event != nullptr && event != reserved) ++count;
    }
  }
  return count;
}

}  // namespace Vexo::IoaController
