/*
 * Keeps a fixed ring of text hashes, each with the monotonic time it was last seen, to tell
 * whether a text recurred within a window. CheckAndTouch looks a hash up under the lock and either
 * refreshes its slot or writes it into the next ring slot. SeenWithin2s only reads the shared
 * EventWindow. Find must run with m_lock held.
 */
#include "controller/util/channels/recent_text_window.h"

#include <algorithm>

#include "controller/util/text/text_encoding.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// Milliseconds from `since` to `now` on the monotonic clock, held within 32
// bits.
uint32_t ElapsedMilliseconds(uint64_t since, uint64_t now) {
  // A stamp later than now counts as 0 elapsed, so since 5000 and now 4000 gives 0. A gap past 32
  // bits reads as UINT32_MAX rather than wrapping.
  return static_cast<uint32_t>(std::min<uint64_t>(now - std::min(since, now), UINT32_MAX));
}

}  // namespace

RecentTextWindow::Slot* RecentTextWindow::Find(uint64_t hash) {
  const auto found =
      std::find_if(m_slots.begin(), m_slots.end(), [hash](const Slot& slot) { return slot.hash == hash; });
  return found != m_slots.end() ? &*found : nullptr;
}

bool RecentTextWindow::CheckAndTouch(std::u16string_view text, uint32_t windowMs) {
  if (text.empty()) {
    return false;
  }
  // Hashing happens before the lock so the lock is held only for the scan.
  const uint64_t hash = HashPathKey(text);
  std::lock_guard lock(m_lock);
  const uint64_t now = Os::MonotonicMilliseconds();
  if (Slot* slot = Find(hash)) {
    // Stamp 10000, now 11500, windowMs 2000: 1500 < 2000 gives true. A windowMs of 0 never answers
    // true.
    const bool seen = ElapsedMilliseconds(slot->stamp, now) < windowMs;
    slot->stamp = now;  // judged against its latest sighting next time
    return seen;
  }
  // Slots are reused round robin, so the 201st new text overwrites the first one recorded.
  m_slots[m_nextSlot] = Slot{now, hash};
  m_nextSlot = (m_nextSlot + 1) % kSlotCount;
  return false;
}

bool RecentTextWindow::SeenWithin2s(std::u16string_view text) {
  if (text.empty()) {
    return false;
  }
  const uint64_t hash = HashPathKey(text);
  RecentTextWindow& window = EventWindow();
  std::lock_guard lock(window.m_lock);
  const Slot* slot = window.Find(hash);
  // Nothing is written, so repeated calls never extend a text's window.
  return slot != nullptr && ElapsedMilliseconds(slot->stamp, Os::MonotonicMilliseconds()) < kSeenWithinMilliseconds;
}

RecentTextWindow& RecentTextWindow::EventWindow() {
  static RecentTextWindow window;
  return window;
}

void RecentTextWindow::Clear() {
  std::lock_guard lock(m_lock);
  m_slots.fill(Slot{0, 0});
  m_nextSlot = 0;
}

}  // namespace Vexo::Controller
