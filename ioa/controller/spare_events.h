// SpareEvents: events of the synchronous road kept by their controller for
// the next notification, so that a notification does not build and free a
// new event (and the storage of its texts) each time.
//
// A host thread takes a kept event of the class it needs, or makes one when
// none is kept, and gives it back when its evaluation is done; an event is
// held by one thread at a time. An event given back while someone else
// still holds a reference to it, or of a class that cannot be reset, is
// released instead. The controller owns its spares and drops them before it
// goes, with nothing in them held.
//
// A place an event is taken from stays reserved for it until it is given
// back: the taker fills it again (or empties it) with a plain store, so a
// notification costs one interlocked step here, not two. Every event taken
// must therefore be given back, kept or not.
//
// Each place sits on a cache line of its own, and a thread looks at the
// place of its thread slot first: host threads that evaluate at once each
// take and give back their own place's event, so neither the places nor
// the events' storage move between cores from one notification to the next.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "framework/thread_slot.h"
#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/event_factory.h"

namespace Vexo::IoaController {

class SpareEvents {
 public:
  // Events kept at most per class: one per thread slot, so that threads
  // evaluating at once do not share a place (a place is filled only when a
  // thread gave back an event, so no more are kept than threads evaluated
  // at once).
  static constexpr size_t kKeptEvents = kThreadSlots;

  SpareEvents() = default;
  ~SpareEvents() { Clear(); }
  SpareEvents(const SpareEvents&) = delete;
  SpareEvents& operator=(const SpareEvents&) = delete;

  // A kept event of the class, in the state of a new one; null when none is
  // kept.
  VexoPtr<CEventBase> Take(EventClass eventClass);

  // Resets the event and keeps it when the caller held its only reference,
  // its class resets and there is room (the place it was taken from is
  // kept for it); releases it otherwise. Either way the process
  // information it held is given back before this returns.
  void Give(EventClass eventClass, VexoPtr<CEventBase> event);

  // Releases every kept event; an event taken and not given back yet
  // keeps its place. For the owner, once no call can take any more.
  void Clear();

  size_t KeptCount() const;

 private:
  static constexpr size_t kClassCount = static_cast<size_t>(EventClass::WMI) + 1;

  // Each class's places: an event kept there (its reference owned by the
  // place), the reserved mark while the event taken from it is out, or null.
  // A place goes from an event to reserved by the taker's compare-exchange,
  // from reserved back by the taker's store, and from null to an event by a
  // giver's compare-exchange, so that no lock is held around the
  // notification's work.
  struct alignas(64) Place {
    std::atomic<CEventBase*> event{nullptr};
  };
  using Places = std::array<Place, kKeptEvents>;
  // Calls `visit` with the class row's places, the calling thread's own
  // first, until it answers true.
  template <typename Visit>
  static void VisitFromOwnPlace(Places& places, Visit visit) {
    const size_t own = ThisThreadSlot() % kKeptEvents;
    for (size_t step = 0; step < kKeptEvents; ++step) {
      if (visit(places[(own + step) % kKeptEvents].event)) return;
    }
  }
  // The place of `event` in the class's row when it was taken from there;
  // null otherwise.
  std::atomic<CEventBase*>* ReservedPlace(size_t index, CEventBase& event);
  std::array<Places, kClassCount> m_places{};
};

}  // namespace Vexo::IoaController
